#include "speech/model/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "speech/errors.h"
#include "speech/text/utf8.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace olvadin::speech {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
    throw ModelFileError("モデルファイル「" + utf8_string(path) + "」を開けません: " + why);
}

}  // namespace

#if !defined(_WIN32)

MappedFile::MappedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(path, std::strerror(errno));
    try {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(path, std::strerror(errno));
        if (!S_ISREG(st.st_mode)) fail(path, "通常のファイルではありません");
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ == 0) return;  // mmap rejects empty ranges; the reader reports the empty file
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED) fail(path, std::string("メモリへの割り当てに失敗しました (") + std::strerror(errno) + ")");
        data_ = static_cast<const uint8_t*>(p);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    ::close(fd_);
}

void MappedFile::copy(uint64_t offset, uint64_t length, uint8_t* out) const {
    while (length > 0) {
        const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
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

#else

MappedFile::MappedFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "読み取り用に開けませんでした");
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) fail(path, ec.message());
    fallback_.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(fallback_.data()), static_cast<std::streamsize>(size)))
        fail(path, "読み込みに失敗しました");
    data_ = fallback_.data();
    size_ = size;
}

MappedFile::~MappedFile() = default;

void MappedFile::release(uint64_t, uint64_t) const {}

void MappedFile::copy(uint64_t offset, uint64_t length, uint8_t* out) const { std::memcpy(out, data_ + offset, length); }

#endif

}  // namespace olvadin::speech
