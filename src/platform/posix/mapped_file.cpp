#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace olvadin::platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(last_error(), error_text(last_error()));
    file_ = fd;
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw OsError(last_error(), error_text(last_error()));
        if (!S_ISREG(st.st_mode))
            throw OsError(std::make_error_code(std::errc::invalid_argument), "通常のファイルではありません");
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ == 0) return;  // mmap rejects empty ranges; the reader reports the empty file
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            throw OsError(last_error(), "メモリへの割り当てに失敗しました (" + error_text(last_error()) + ")");
        data_ = static_cast<const uint8_t*>(p);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    ::close(static_cast<int>(file_));
}

void MappedFile::copy(uint64_t offset, uint64_t length, uint8_t* out) const {
    while (length > 0) {
        const ssize_t got = ::pread(static_cast<int>(file_), out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // what the read could not give, the mapping still holds
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
        out += got;
    }
    if (length > 0) std::memcpy(out, data_ + offset, length);
}

void MappedFile::release(uint64_t offset, uint64_t length) const {
    if (data_ == nullptr || offset >= size_) return;
    length = std::min(length, size_ - offset);
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t first = (offset + page - 1) / page * page;  // only pages wholly inside
    const uint64_t last = (offset + length) / page * page;
    // A clean private file mapping: dropped pages come back from the file when read again.
    if (last > first) ::madvise(const_cast<uint8_t*>(data_) + first, last - first, MADV_DONTNEED);
}

}  // namespace olvadin::platform
