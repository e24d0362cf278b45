#include "platform/os_error.h"

#include "platform/windows/win32.h"

#include <cerrno>
#include <climits>

#include "platform/windows/text.h"

namespace olvadin::platform {
namespace {

// The errno value callers compare with std::errc, for the codes file and memory calls give;
// 0 for the rest, which keep Windows' own code and text.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_CANNOT_MAKE:
        case ERROR_DRIVE_LOCKED:
            return EACCES;
        // Another program holds the file open without sharing it, or has locked the part asked
        // for: "busy" sends the user looking for that program, "permission denied" would send
        // them to the file's permissions.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_PRIVILEGE_NOT_HELD:
            return EPERM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        // "The directory name is invalid": a file where a folder was expected.
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NOT_ENOUGH_QUOTA:
        case ERROR_COMMITMENT_LIMIT:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_CANT_RESOLVE_FILENAME:  // too many links on the way
            return ELOOP;
        default:
            return 0;
    }
}

}  // namespace

namespace windows {

std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    if (wide.size() > INT_MAX) return {};
    const int length = static_cast<int>(wide.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring wide_of(std::string_view utf8) {
    if (utf8.empty()) return {};
    if (utf8.size() > INT_MAX) return {};
    const int length = static_cast<int>(utf8.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (chars <= 0) return {};
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), chars);
    return out;
}

}  // namespace windows

std::error_code last_error() {
    const DWORD code = GetLastError();
    if (const int e = errno_of(code)) return {e, std::generic_category()};
    if (code == ERROR_SUCCESS) return {0, std::generic_category()};
    return {static_cast<int>(code), std::system_category()};
}

std::string error_text(std::error_code code) {
    // The C runtime has no text of its own for ELOOP, which File::open gives for a link in
    // place of one of our files.
    if (code.category() == std::generic_category() && code.value() == ELOOP)
        return "Too many levels of symbolic links";
    if (code.category() != std::system_category()) return code.message();
    // In the user's language, which the system's own messages are installed in.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(static_cast<unsigned long>(code.value()));
    return windows::utf8_of(text);
}

}  // namespace olvadin::platform
