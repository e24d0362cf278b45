#include "platform/digest.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "speech/store/http_download.h"
#include "speech/text/utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace olvadin::speech::store_detail {

namespace {

// No Whisper file comes close to this; a server that keeps sending must not fill the disk.
constexpr uint64_t kMaxDownloadBytes = uint64_t{16} << 30;
// Progress is reported at most once per this many bytes (and at the end).
constexpr uint64_t kProgressStepBytes = 256 * 1024;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // curl_global_init is not thread-safe; everything else in libcurl is per handle.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw TransferFailure(std::string("通信ライブラリを初期化できません: ") +
                              curl_easy_strerror(result));
}

platform::HashKind kind_of(Digest digest) {
    return digest == Digest::sha1 ? platform::HashKind::sha1 : platform::HashKind::sha256;
}

// Where a 206 answer's body starts ("bytes 1000-4999/5000" gives 1000); nullopt when unreadable.
std::optional<uint64_t> range_start(const std::string& content_range) {
    const std::string unit = "bytes ";
    if (content_range.compare(0, unit.size(), unit) != 0) return std::nullopt;
    size_t i = unit.size();
    const auto digit = [&](size_t at) {
        return at < content_range.size() && std::isdigit(static_cast<unsigned char>(content_range[at]));
    };
    if (!digit(i)) return std::nullopt;
    uint64_t start = 0;
    for (; digit(i); ++i) start = start * 10 + static_cast<uint64_t>(content_range[i] - '0');
    if (i >= content_range.size() || content_range[i] != '-') return std::nullopt;
    return start;
}

struct Sink {
    CURL* curl = nullptr;
    const TransferRequest* request = nullptr;
    std::ofstream out;
    std::unique_ptr<platform::Hasher> digest;  // null with Digest::none
    const DownloadProgress* progress = nullptr;
    uint64_t limit = kMaxDownloadBytes;
    uint64_t bytes = 0;        // in the destination
    uint64_t body_offset = 0;  // where this answer's body lands in the file
    uint64_t reported_bytes = 0;
    bool started = false;  // the final answer's body has begun
    bool resumed = false;
    std::string content_range;  // of the latest answer (a redirect has its own headers)
    bool write_failed = false;
    bool too_large = false;
    bool range_mismatch = false;
    std::exception_ptr callback_error;  // thrown by the progress callback, rethrown later

    uint64_t announced_total() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
            length < 0)
            return 0;
        return body_offset + static_cast<uint64_t>(length);
    }

    void report(bool force) {
        if (!*progress || bytes == reported_bytes) return;
        const uint64_t total = announced_total();
        if (!force && bytes - reported_bytes < kProgressStepBytes && bytes != total) return;
        reported_bytes = bytes;
        (*progress)(bytes, total);
    }

    // False when the system cannot provide the hash.
    bool new_digest() {
        digest.reset();
        if (request->digest == Digest::none) return true;
        try {
            digest = std::make_unique<platform::Hasher>(kind_of(request->digest));
        } catch (const platform::OsError&) {
            return false;
        }
        return true;
    }

    // Once the final answer's status is known: a 206 continues the part where it ends; any other
    // success is the whole file (the server ignored the range), which replaces the part.
    bool begin_body() {
        started = true;
        if (request->resume_from == 0) return true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            if (range_start(content_range) != request->resume_from) {
                range_mismatch = true;
                return false;
            }
            resumed = true;
            return true;
        }
        out.close();
        out.open(request->destination, std::ios::binary | std::ios::trunc);
        if (!out || !new_digest()) {
            write_failed = true;
            return false;
        }
        bytes = 0;
        body_offset = 0;
        reported_bytes = 0;
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    const std::string name = "content-range:";
    const auto is_name = [&] {
        if (line.size() < name.size()) return false;
        for (size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
        return true;
    };
    if (line.compare(0, 5, "HTTP/") == 0) {
        sink.content_range.clear();
    } else if (is_name()) {
        size_t value = name.size();
        while (value < line.size() && line[value] == ' ') ++value;
        sink.content_range = line.substr(value);
    }
    return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const size_t n = size * count;
    if (!sink.started && !sink.begin_body()) return 0;
    if (sink.bytes + n > sink.limit) {
        sink.too_large = true;
        return 0;
    }
    sink.out.write(data, static_cast<std::streamsize>(n));
    if (!sink.out) {
        sink.write_failed = true;
        return 0;
    }
    if (sink.digest) {
        try {
            sink.digest->add(data, n);
        } catch (const platform::OsError&) {
            sink.write_failed = true;
            return 0;
        }
    }
    sink.bytes += n;
    // The callback runs inside libcurl (C code): an exception must not unwind through it.
    try {
        sink.report(false);
    } catch (...) {
        sink.callback_error = std::current_exception();
        return 0;
    }
    return n;
}

std::string describe(CURLcode code, long http_status, const Sink& sink,
                     const TransferRequest& request) {
    std::string reason;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            reason = "ホスト名を解決できません";
            break;
        case CURLE_COULDNT_CONNECT:
            reason = "サーバーに接続できません";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            reason = "サーバーの応答が止まりました (タイムアウト)";
            break;
        case CURLE_HTTP_RETURNED_ERROR:
            reason = "サーバーが HTTP " + std::to_string(http_status) + " を返しました";
            break;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
            reason = "接続が途中で切れました";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            reason = "安全な接続 (TLS) を確立できません";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            reason = "転送 (リダイレクト) が多すぎます";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            reason = "対応していない URL です (http または https が必要です)";
            break;
        case CURLE_WRITE_ERROR:
            if (sink.range_mismatch) {
                reason = "サーバーが頼んだ位置 (" + std::to_string(request.resume_from) +
                         " バイト目) からではない部分を返しました";
            } else if (sink.too_large) {
                reason = "ファイルが大きすぎます (" + std::to_string(sink.limit) +
                         " バイトを超えました)";
            } else if (sink.write_failed) {
                reason = "ファイル " + utf8_string(request.destination) +
                         " に書き込めません (空き容量と書き込み権限を確認してください)";
            } else {
                reason = "書き込みが中断されました";
            }
            break;
        default:
            reason = "通信エラー";
            break;
    }
    return reason;
}

}  // namespace

TransferResult download_to_file(const TransferRequest& request, const DownloadProgress& progress) {
    global_init();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw TransferFailure("通信ライブラリのハンドルを作成できません");

    Sink sink;
    sink.curl = curl.get();
    sink.request = &request;
    sink.progress = &progress;
    if (request.max_bytes != 0) sink.limit = request.max_bytes;
    if (!sink.new_digest()) throw TransferFailure("チェックサムの計算を準備できません");
    if (request.resume_from > 0) {
        // The bytes kept from before count towards the digest as if they had just arrived.
        std::error_code ec;
        std::optional<uint64_t> kept;
        try {
            if (sink.digest) {
                kept = hash_file(request.destination, *sink.digest, ec, request.resume_from);
            } else {
                const uint64_t size = std::filesystem::file_size(request.destination, ec);
                if (!ec) kept = std::min(size, request.resume_from);
            }
        } catch (const platform::OsError&) {
            throw TransferFailure("チェックサムを計算できません");
        }
        if (kept != request.resume_from)
            throw TransferFailure("途中までのファイル " + utf8_string(request.destination) +
                                      " を読めません",
                                  0, true);
        sink.bytes = sink.reported_bytes = sink.body_offset = request.resume_from;
        sink.out.open(request.destination, std::ios::binary | std::ios::app);
    } else {
        sink.out.open(request.destination, std::ios::binary | std::ios::trunc);
    }
    if (!sink.out)
        throw TransferFailure("ファイル " + utf8_string(request.destination) +
                              " を作成できません (書き込み権限を確認してください)");

    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    const bool secure = request.url.rfind("https://", 0) == 0;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we may run on a worker thread
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The model hosts redirect to their storage; never let that downgrade https to http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes_per_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.low_speed_time_s);
    // A proxy from the environment is honoured, but never for this machine itself.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Without one there, the proxy the system's own settings name (Windows keeps an office's
    // proxy there, where programs that read only the environment never see it).
    const bool proxy_in_environment = [] {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (const auto value = platform::environment(name); value && !value->empty()) return true;
        return false;
    }();
    const std::optional<std::string> system_proxy =
        proxy_in_environment ? std::nullopt : platform::system_proxy_for(request.url);
    if (system_proxy) curl_easy_setopt(h, CURLOPT_PROXY, system_proxy->c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "olvadin/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    // A plain range rather than libcurl's resume option, which fails outright when the server
    // sends the whole file: that answer is as good as any, only from the start.
    const std::string range = std::to_string(request.resume_from) + "-";
    if (request.resume_from > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());

    const CURLcode code = curl_easy_perform(h);
    if (sink.callback_error) std::rethrow_exception(sink.callback_error);

    long http_status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_status);
    if (code != CURLE_OK) {
        std::string message = describe(code, http_status, sink, request) + "、URL: " + request.url;
        if (error_text[0] != '\0')
            message += "、詳細: " + std::string(error_text);
        else
            message += "、詳細: " + std::string(curl_easy_strerror(code));
        const bool range_refused = code == CURLE_HTTP_RETURNED_ERROR && http_status == 416;
        throw TransferFailure(message, code == CURLE_HTTP_RETURNED_ERROR ? http_status : 0,
                              request.resume_from > 0 && (range_refused || sink.range_mismatch));
    }
    // A redirect without a target ends here with its own status and body.
    if (http_status < 200 || http_status >= 300)
        throw TransferFailure("サーバーが HTTP " + std::to_string(http_status) +
                              " を返しました、URL: " + request.url);

    // An empty body calls no data callback, yet decides whether the part stands.
    if (!sink.started && !sink.begin_body())
        throw TransferFailure(describe(CURLE_WRITE_ERROR, http_status, sink, request) +
                                  "、URL: " + request.url,
                              0, sink.range_mismatch);
    sink.out.flush();
    sink.out.close();
    if (!sink.out)
        throw TransferFailure("ファイル " + utf8_string(request.destination) +
                              " に書き込めません (空き容量を確認してください)");
    sink.report(true);

    TransferResult result;
    result.bytes = sink.bytes;
    result.resumed = sink.resumed;
    if (sink.digest) {
        try {
            result.digest_hex = platform::hex(sink.digest->finish());
        } catch (const platform::OsError&) {
            throw TransferFailure("チェックサムを計算できません");
        }
    }
    return result;
}

std::optional<uint64_t> hash_file(const std::filesystem::path& path, platform::Hasher& hasher, std::error_code& ec,
                                  uint64_t limit) {
    platform::File in = platform::File::open(path, platform::File::Mode::read, ec);
    if (!in) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    uint64_t added = 0;
    while (added < limit) {
        const int64_t n = in.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(limit - added, buffer.size())), ec);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.add(buffer.data(), static_cast<size_t>(n));
        added += static_cast<uint64_t>(n);
    }
    return added;
}

std::string file_digest_hex(const std::filesystem::path& path, Digest digest) {
    if (digest == Digest::none) return {};
    try {
        platform::Hasher hasher(kind_of(digest));
        std::error_code ec;
        if (!hash_file(path, hasher, ec)) return {};
        return platform::hex(hasher.finish());
    } catch (const platform::OsError&) {
        return {};
    }
}

}  // namespace olvadin::speech::store_detail
