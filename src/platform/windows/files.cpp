#include "platform/files.h"

#include "platform/windows/win32.h"
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/windows/text.h"

namespace olvadin::platform {
namespace fs = std::filesystem;

namespace {

// Others, and we through another handle, may read, write, rename and delete what we hold
// open, as on POSIX: a sweep removes an old journal while a reader still has it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One byte far beyond any data: Windows' locks are mandatory, so one over the content would
// stop every other handle reading it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

// The largest single read or write; the callers loop for more.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// Values the system headers declare only for newer targets than the build names; they are
// fixed parts of the system's interface.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x01;
constexpr DWORD kDispositionPosixSemantics = 0x02;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
    DWORD flags;
};

// 100 ns ticks since 1601 to nanoseconds since 1970; held at the ends of the range (a
// nonsense date years past 2262) rather than wrapped.
int64_t ns_of_ticks(int64_t ticks) {
    const int64_t since_1970 = std::max<int64_t>(ticks, 0) - 116'444'736'000'000'000;
    if (since_1970 > INT64_MAX / 100) return INT64_MAX;
    return since_1970 * 100;
}
int64_t ns_of(const FILETIME& t) {
    return ns_of_ticks(static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime));
}

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// What failed opening `path`. Windows opens no folder as a file and calls that "access denied",
// which would send the user looking at permissions.
std::error_code open_error(const fs::path& path) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return std::make_error_code(std::errc::is_a_directory);
    }
    SetLastError(error);
    return last_error();
}

// Whether the open entry is a link (symbolic link, junction): a reparse point that names
// another entry. Other reparse points (deduplicated or cloud files) are files in their own
// right.
bool is_link(HANDLE h, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;  // the safe side
    return IsReparseTagNameSurrogate(tag.ReparseTag);
}

std::optional<FileFacts> facts_of_handle(HANDLE h, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        ec = last_error();
        return std::nullopt;
    }
    const bool link = is_link(h, info.dwFileAttributes);
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    FileFacts f;
    f.directory = folder && !link;
    f.regular = !folder && !link && GetFileType(h) == FILE_TYPE_DISK;
    f.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    f.modified_ns = ns_of(info.ftLastWriteTime);
    // The handle information has no change time; the basic information has, and where the
    // file system gives none the last write stands in.
    FILE_BASIC_INFO basic{};
    f.changed_ns = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                       ? ns_of_ticks(basic.ChangeTime.QuadPart)
                       : f.modified_ns;
    f.id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return f;
}

// The position of a file, put back when this goes: a synchronous handle moves its position
// to the end of every transfer, also one given an offset of its own. (So, unlike pread(), an
// offset read is no safe companion of another thread's read() on the same File.)
class KeptPosition {
public:
    explicit KeptPosition(HANDLE h) : h_(h) { kept_ = SetFilePointerEx(h_, LARGE_INTEGER{}, &at_, FILE_CURRENT) != 0; }
    ~KeptPosition() {
        if (kept_) SetFilePointerEx(h_, at_, nullptr, FILE_BEGIN);
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;
    explicit operator bool() const { return kept_; }

private:
    HANDLE h_;
    LARGE_INTEGER at_{};
    bool kept_ = false;
};

OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// A new folder's access: this user and the system (backups, the indexer) only, the same for
// everything made inside it, nothing inherited from a parent that others may enter.
class PrivateFolderSecurity {
public:
    PrivateFolderSecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (!got) {
            SetLastError(error);
            return;
        }
        wchar_t* user = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &user)) return;
        const std::wstring text = L"D:P(A;OICI;FA;;;" + std::wstring(user) + L")(A;OICI;FA;;;SY)";
        LocalFree(user);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~PrivateFolderSecurity() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    PrivateFolderSecurity(const PrivateFolderSecurity&) = delete;
    PrivateFolderSecurity& operator=(const PrivateFolderSecurity&) = delete;

    // nullptr when it could not be made (GetLastError says why).
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Sixteen hexadecimal digits no one can guess. The C runtime's rand_s() behind the standard
// generator is the system's own, and leaves the cryptography library to the digests.
std::wstring random_hex() {
    try {
        std::random_device random;
        std::wstring hex;
        for (int part = 0; part < 2; ++part) {
            const unsigned value = random();
            for (int shift = 28; shift >= 0; shift -= 4) hex += L"0123456789abcdef"[(value >> shift) & 15];
        }
        return hex;
    } catch (const std::exception& e) {
        throw OsError(std::make_error_code(std::errc::io_error),
                      std::string("一時フォルダの名前に使う乱数を得られません (") + e.what() + ")");
    }
}

[[noreturn]] void throw_last_error() {
    const std::error_code code = last_error();
    throw OsError(code, error_text(code));
}

}  // namespace

std::optional<FileFacts> facts_of(const fs::path& path, bool follow_links, std::error_code& ec) {
    // Attributes only, which no other handle's sharing can refuse; folders need the backup flag.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return std::nullopt;
    }
    std::optional<FileFacts> facts = facts_of_handle(h, ec);
    CloseHandle(h);
    if (facts) ec.clear();
    return facts;
}

File File::open(const fs::path& path, Mode mode, std::error_code& ec) {
    DWORD access = FILE_READ_ATTRIBUTES;  // for facts() whatever the mode
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case Mode::read: access |= GENERIC_READ; break;
        case Mode::read_write: access |= GENERIC_READ | GENERIC_WRITE; break;
        case Mode::read_write_create:
            access |= GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
        case Mode::create_new:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
    }
    // Our own files: a link in their place is opened as itself, then refused. A new file takes
    // its access from our private folder.
    const bool own = mode != Mode::read;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
    File f;
    if (h == INVALID_HANDLE_VALUE) {
        ec = open_error(path);
        return f;
    }
    if (own) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info)) {
            ec = last_error();
            CloseHandle(h);
            return f;
        }
        // Any reparse point, not only links: nothing of ours ever is one.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(h);
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return f;
        }
    }
    ec.clear();
    f.handle_ = reinterpret_cast<intptr_t>(h);
    return f;
}

File::~File() { close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}
File::operator bool() const { return handle_ != -1; }

void File::close() noexcept {
    if (handle_ == -1) return;
    // The system drops a closed handle's locks only "in time"; another process waiting for
    // this one's lock gets it now. Fails harmlessly where no lock was taken.
    OVERLAPPED at = at_offset((uint64_t{kLockOffsetHigh} << 32) | kLockOffsetLow);
    UnlockFileEx(handle_of(handle_), 0, 1, 0, &at);
    CloseHandle(handle_of(handle_));
    handle_ = -1;
}

int64_t File::read(void* out, size_t n, std::error_code& ec) {
    DWORD got = 0;
    if (!ReadFile(handle_of(handle_), out, static_cast<DWORD>(std::min<uint64_t>(n, kMaxTransfer)), &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return 0;
        ec = last_error();
        return -1;
    }
    return got;
}

int64_t File::read_at(uint64_t offset, void* out, size_t n, std::error_code& ec) {
    const HANDLE h = handle_of(handle_);
    KeptPosition position(h);
    if (!position) {
        ec = last_error();
        return -1;
    }
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    if (!ReadFile(h, out, static_cast<DWORD>(std::min<uint64_t>(n, kMaxTransfer)), &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;  // at or past the end
        ec = last_error();
        return -1;
    }
    return got;
}

bool File::write_all(std::string_view bytes, std::error_code& ec) {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<uint64_t>(bytes.size(), kMaxTransfer));
        const bool ok = WriteFile(handle_of(handle_), bytes.data(), chunk, &wrote, nullptr) != 0;
        if (!ok || wrote == 0) {
            ec = ok ? std::make_error_code(std::errc::io_error) : last_error();
            return false;
        }
        bytes.remove_prefix(wrote);
    }
    return true;
}

bool File::write_all_at(uint64_t offset, std::string_view bytes, std::error_code& ec) {
    const HANDLE h = handle_of(handle_);
    KeptPosition position(h);
    if (!position) {
        ec = last_error();
        return false;
    }
    while (!bytes.empty()) {
        OVERLAPPED at = at_offset(offset);
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<uint64_t>(bytes.size(), kMaxTransfer));
        const bool ok = WriteFile(h, bytes.data(), chunk, &wrote, &at) != 0;
        if (!ok || wrote == 0) {
            ec = ok ? std::make_error_code(std::errc::io_error) : last_error();
            return false;
        }
        bytes.remove_prefix(wrote);
        offset += wrote;
    }
    return true;
}

bool File::truncate(uint64_t size, std::error_code& ec) {
    // Unlike SetEndOfFile, this leaves the position where it was, as ftruncate does.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end)) return true;
    ec = last_error();
    return false;
}

bool File::seek(uint64_t offset, std::error_code& ec) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) return true;
    ec = last_error();
    return false;
}

bool File::sync(std::error_code& ec) {
    if (FlushFileBuffers(handle_of(handle_))) return true;
    ec = last_error();
    return false;
}

bool File::try_lock(std::error_code& ec) {
    ec.clear();
    OVERLAPPED at = at_offset((uint64_t{kLockOffsetHigh} << 32) | kLockOffsetLow);
    if (LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) ec = last_error();
    return false;
}

std::optional<FileFacts> File::facts(std::error_code& ec) const { return facts_of_handle(handle_of(handle_), ec); }

bool File::is_at(const fs::path& path) const {
    std::error_code ec;
    const std::optional<FileFacts> open = facts(ec);
    const std::optional<FileFacts> named = facts_of(path, false, ec);
    return open && named && open->id == named->id;
}

bool sync_folder(const fs::path&, std::error_code&) {
    // NTFS journals its folder entries, and replace_file() asks for a rename written through.
    return true;
}

bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool remove_file(const fs::path& path, std::error_code& ec) {
    // The entry itself, a link too, as unlink() does.
    const HANDLE h = CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = open_error(path);
        return false;
    }
    // The name goes at once, while others still hold the file open, where the file system
    // can (NTFS since Windows 10). Otherwise it stays until the last handle closes, and
    // until then no new file can take it.
    DispositionInfoEx now{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
    bool removed = SetFileInformationByHandle(h, kFileDispositionInfoEx, &now, sizeof now) != 0;
    if (!removed) {
        FILE_DISPOSITION_INFO on_close{TRUE};
        removed = SetFileInformationByHandle(h, FileDispositionInfo, &on_close, sizeof on_close) != 0;
    }
    if (!removed) ec = last_error();
    CloseHandle(h);
    if (removed) ec.clear();
    return removed;
}

bool touch(const fs::path& path, std::error_code& ec) {
    const HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return false;
    }
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const bool ok = SetFileTime(h, nullptr, &now, &now) != 0;
    if (!ok) ec = last_error();
    CloseHandle(h);
    return ok;
}

bool make_private_folder(const fs::path& folder, std::error_code& ec) {
    PrivateFolderSecurity security;
    if (security.attributes() == nullptr) {
        ec = last_error();
        return false;
    }
    if (!CreateDirectoryW(folder.c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
        ec = last_error();
        return false;
    }
    // Made before, or something else by that name. Followed: the folder may be a link the user
    // made (a cache on another disk).
    std::error_code facts_error;
    const std::optional<FileFacts> facts = facts_of(folder, true, facts_error);
    if (!facts || !facts->directory) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    ec.clear();
    return true;
}

fs::path make_temp_folder(const fs::path& parent, std::string_view prefix) {
    PrivateFolderSecurity security;
    if (security.attributes() == nullptr) throw_last_error();
    const std::wstring stem = windows::wide_of(prefix);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = stem + random_hex();
        const fs::path folder = parent / name;
        if (CreateDirectoryW(folder.c_str(), security.attributes())) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw_last_error();
    }
    const std::error_code taken = std::make_error_code(std::errc::file_exists);
    throw OsError(taken, error_text(taken));
}

}  // namespace olvadin::platform
