#include "platform/proxy.h"

#include "platform/windows/win32.h"
#include <winhttp.h>

#include <cwctype>
#include <string_view>
#include <vector>

#include "platform/windows/text.h"

namespace olvadin::platform {
namespace {

struct GlobalText {
    LPWSTR text = nullptr;
    ~GlobalText() {
        if (text) GlobalFree(text);
    }
};

std::wstring lower(std::wstring_view s) {
    std::wstring out(s);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
    return out;
}

std::vector<std::wstring> split(std::wstring_view list) {
    std::vector<std::wstring> out;
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == L';' || list[i] == L' ' || list[i] == L'\t' || list[i] == L'\r' ||
            list[i] == L'\n') {
            if (i > start) out.emplace_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The host of a URL, lower case.
std::wstring host_of(std::wstring_view url) {
    size_t start = url.find(L"://");
    start = start == std::wstring_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of(L":/?#", start);
    if (end == std::wstring_view::npos) end = url.size();
    return lower(url.substr(start, end - start));
}

// Windows' bypass list: "<local>" for names without a dot, "*" wildcards elsewhere.
bool bypassed(std::wstring_view bypass, const std::wstring& host) {
    for (const std::wstring& raw : split(bypass)) {
        const std::wstring entry = lower(raw);
        if (entry == L"<local>") {
            if (host.find(L'.') == std::wstring::npos) return true;
            continue;
        }
        // A simple glob: '*' matches any run of characters.
        std::vector<std::vector<bool>> match(entry.size() + 1, std::vector<bool>(host.size() + 1, false));
        match[0][0] = true;
        for (size_t i = 1; i <= entry.size(); ++i) {
            if (entry[i - 1] == L'*') match[i][0] = match[i - 1][0];
            for (size_t j = 1; j <= host.size(); ++j)
                match[i][j] = entry[i - 1] == L'*' ? (match[i - 1][j] || match[i][j - 1])
                                                   : (match[i - 1][j - 1] && entry[i - 1] == host[j - 1]);
        }
        if (match[entry.size()][host.size()]) return true;
    }
    return false;
}

// "host:port", or per scheme "http=host:port;https=host:port": the entry for the URL's scheme.
std::optional<std::wstring> pick(std::wstring_view proxies, std::wstring_view url) {
    const std::wstring scheme = lower(url.substr(0, url.find(L"://")));
    std::optional<std::wstring> plain, http;
    for (const std::wstring& entry : split(proxies)) {
        const size_t equals = entry.find(L'=');
        if (equals == std::wstring::npos) {
            if (!plain) plain = entry;
            continue;
        }
        const std::wstring which = lower(std::wstring_view(entry).substr(0, equals));
        const std::wstring where = entry.substr(equals + 1);
        if (which == scheme) return where;
        if (which == L"http") http = where;
    }
    if (plain) return plain;
    return http;  // an https address through the http proxy is how a CONNECT proxy is named
}

}  // namespace

std::optional<std::string> system_proxy_for(const std::string& url_utf8) {
    const std::wstring url = windows::wide_of(url_utf8);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    GlobalText auto_url{config.lpszAutoConfigUrl}, proxy{config.lpszProxy}, bypass{config.lpszProxyBypass};

    // A configuration script or automatic detection decides per address.
    if (config.fAutoDetect || auto_url.text) {
        HINTERNET session = WinHttpOpen(L"olvadin", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        if (session) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (auto_url.text) {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = auto_url.text;
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            const bool found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
            WinHttpCloseHandle(session);
            if (found) {
                GlobalText chosen{info.lpszProxy}, chosen_bypass{info.lpszProxyBypass};
                if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !chosen.text) return std::nullopt;
                if (const auto p = pick(chosen.text, url)) return windows::utf8_of(*p);
                return std::nullopt;
            }
        }
        // The script could not be had or run: the fixed settings below, if any, still apply.
    }
    if (!proxy.text) return std::nullopt;
    if (bypass.text && bypassed(bypass.text, host_of(url))) return std::nullopt;
    if (const auto p = pick(proxy.text, url)) return windows::utf8_of(*p);
    return std::nullopt;
}

}  // namespace olvadin::platform
