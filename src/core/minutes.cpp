#include "core/minutes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/os_error.h"
#include "speech/text/utf8.h"

namespace olvadin::core {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The cases a user meets most, in words; the system's own text follows for the rest.
std::string reason(int error) {
    const char* what = nullptr;
    switch (error) {
        case EISDIR: what = "同じ名前のフォルダがあります"; break;
        case ENOENT: what = "保存先のフォルダがありません"; break;
        case EACCES:
        case EPERM: what = "書き込みの権限がありません"; break;
        case EROFS: what = "読み取り専用の場所です"; break;
        case ENOSPC: what = "ディスクの空きが足りません"; break;
        default: break;
    }
    const std::string system = std::strerror(error);
    return what ? std::string(what) + "; " + system : system;
}

[[noreturn]] void fail(const std::string& path, int error) {
    throw ExportError("ファイルを書き込めません: " + path + " (" + reason(error) + ")");
}

std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A folder no one else can have made or can enter, named olvadin-XXXXXX.
std::filesystem::path make_private_temp_folder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw ExportError("一時フォルダが見つかりません (" + ec.message() + ")");
    try {
        return platform::make_temp_folder(base, "olvadin-");
    } catch (const platform::OsError& e) {
        throw ExportError("一時フォルダにフォルダを作れません: " + utf8(base) + " (" +
                          reason(e.code().value()) + ")");
    }
}

std::FILE* open_for_writing(const std::string& path) {
#ifdef _WIN32
    return _wfopen(speech::utf8_path(path).c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

std::string with_line_ending(std::string_view text, LineEnding line_ending) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n' && line_ending == LineEnding::crlf) bytes += '\r';
        bytes += c;
    }
    return bytes;
}

void write_text_file(const std::string& path, std::string_view text, LineEnding line_ending) {
    const std::string bytes = with_line_ending(text, line_ending);
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(open_for_writing(path));
    if (!file) {
        int error = errno;
#ifdef _WIN32
        // Windows refuses to open a folder as a file with "access denied"; say what is there.
        std::error_code ec;
        if (error == EACCES && std::filesystem::is_directory(speech::utf8_path(path), ec)) error = EISDIR;
#endif
        fail(path, error);
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        fail(path, errno);
    // A full disk often shows only when the buffer is flushed at close.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) fail(path, errno);
}

std::string markdown_minutes(const Transcript& result) {
    std::string md = "# 議事録\n";
    for (const Segment& s : result.segments) md += "\n**[" + s.start + "]** " + s.text + "\n";
    return md;
}

void export_markdown(const Transcript& result, const std::string& output_path,
                     LineEnding line_ending) {
    write_text_file(output_path, markdown_minutes(result), line_ending);
}

void export_txt(const Transcript& result, const std::string& output_path,
                LineEnding line_ending) {
    write_text_file(output_path, result.full_text, line_ending);
}

std::vector<std::filesystem::path> write_minutes_to_temp(const Transcript& result,
                                                         const std::string& stem) {
    const std::filesystem::path dir = make_private_temp_folder();
    const std::filesystem::path md = dir / std::filesystem::path(std::u8string(
                                               reinterpret_cast<const char8_t*>(stem.data()),
                                               stem.size()) + u8"_議事録.md");
    std::filesystem::path txt = md;
    txt.replace_extension(".txt");
    export_markdown(result, utf8(md));
    export_txt(result, utf8(txt));
    return {md, txt};
}

std::string final_component(std::string_view path, PathFlavor flavor) {
    const auto is_separator = [flavor](char c) {
        return c == '/' || (flavor == PathFlavor::windows && c == '\\');
    };
    if (flavor == PathFlavor::windows && path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
    // Trailing separators name no component of their own ("rec/" is "rec").
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) --start;
    return std::string(path.substr(start));
}

std::string minutes_stem(std::string_view audio_path, PathFlavor flavor) {
    const std::string name = final_component(audio_path, flavor);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    const std::string rest = name.substr(0, dot);
    return rest.find_first_not_of('.') == std::string::npos ? name : rest;
}

std::string minutes_file_name(std::string_view audio_path, std::string_view extension,
                              PathFlavor flavor) {
    return minutes_stem(audio_path, flavor) + "_議事録" + std::string(extension);
}

}  // namespace olvadin::core
