// Read-only view of a whole file: memory-mapped on POSIX systems, so a model of several
// gigabytes costs address space rather than a heap copy; read into memory elsewhere. A mapped
// file must not shrink while in use (model files are only ever renamed into place whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace olvadin::speech {

class MappedFile {
public:
    // Throws ModelFileError (Japanese message naming the file) when it cannot be opened or
    // mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    // Says that bytes [offset, offset + length) are not needed for a while: their whole pages
    // leave resident memory and are read again from the file if touched. Harmless elsewhere.
    void release(uint64_t offset, uint64_t length) const;
    // Bytes [offset, offset + length) copied to out by reading the file rather than touching
    // the mapping: for bytes needed once, a copy costs less than faulting their pages in.
    void copy(uint64_t offset, uint64_t length, uint8_t* out) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;  // kept open for copy()
    std::vector<uint8_t> fallback_;  // the file's bytes where mapping is not available
};

}  // namespace olvadin::speech
