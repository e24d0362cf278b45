#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace olvadin::platform {
namespace fs = std::filesystem;

namespace {

int64_t ns_of(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileFacts facts_from(const struct stat& st) {
    FileFacts f;
    f.regular = S_ISREG(st.st_mode);
    f.directory = S_ISDIR(st.st_mode);
    f.size = static_cast<uint64_t>(st.st_size);
    f.modified_ns = ns_of(st.st_mtim);
    f.changed_ns = ns_of(st.st_ctim);
    f.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return f;
}

int fd_of(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::optional<FileFacts> facts_of(const fs::path& path, bool follow_links, std::error_code& ec) {
    struct stat st {};
    const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return facts_from(st);
}

File File::open(const fs::path& path, Mode mode, std::error_code& ec) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::read: flags |= O_RDONLY; break;
        case Mode::read_write: flags |= O_RDWR | O_NOFOLLOW; break;
        case Mode::read_write_create: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
        case Mode::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    File f;
    if (fd < 0) {
        ec = last_error();
        return f;
    }
    ec.clear();
    f.handle_ = fd;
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
File::operator bool() const { return handle_ >= 0; }

void File::close() noexcept {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = -1;
}

int64_t File::read(void* out, size_t n, std::error_code& ec) {
    for (;;) {
        const ssize_t got = ::read(fd_of(handle_), out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ec = last_error();
        return got;
    }
}

int64_t File::read_at(uint64_t offset, void* out, size_t n, std::error_code& ec) {
    for (;;) {
        const ssize_t got = ::pread(fd_of(handle_), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ec = last_error();
        return got;
    }
}

bool File::write_all(std::string_view bytes, std::error_code& ec) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool File::write_all_at(uint64_t offset, std::string_view bytes, std::error_code& ec) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_of(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool File::truncate(uint64_t size, std::error_code& ec) {
    if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) == 0) return true;
    ec = last_error();
    return false;
}

bool File::seek(uint64_t offset, std::error_code& ec) {
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
    ec = last_error();
    return false;
}

bool File::sync(std::error_code& ec) {
    if (::fdatasync(fd_of(handle_)) == 0) return true;
    ec = last_error();
    return false;
}

bool File::try_lock(std::error_code& ec) {
    ec.clear();
    if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) ec = last_error();
    return false;
}

std::optional<FileFacts> File::facts(std::error_code& ec) const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    return facts_from(st);
}

bool File::is_at(const fs::path& path) const {
    std::error_code ec;
    const std::optional<FileFacts> open = facts(ec);
    const std::optional<FileFacts> named = facts_of(path, false, ec);
    return open && named && open->id == named->id;
}

bool sync_folder(const fs::path& folder, std::error_code& ec) {
    // The folder may be a link the user made (a cache on another disk); files never are.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    if (!ok) ec = last_error();
    if (dir >= 0) ::close(dir);
    return ok;
}

bool replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool remove_file(const fs::path& path, std::error_code& ec) {
    if (::unlink(path.c_str()) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool touch(const fs::path& path, std::error_code& ec) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

bool make_private_folder(const fs::path& folder, std::error_code& ec) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = last_error();
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    ec.clear();
    return true;
}

fs::path make_temp_folder(const fs::path& parent, std::string_view prefix) {
    std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) throw OsError(last_error(), error_text(last_error()));
    return fs::path(name);
}

}  // namespace olvadin::platform
