// A read-only view of a whole file: mapped, so a model of several gigabytes costs address space
// rather than a heap copy. A mapped file must not shrink while in use (model files are only
// ever renamed into place whole).
#pragma once

#include <cstdint>
#include <filesystem>

namespace olvadin::platform {

class MappedFile {
public:
    // Throws OsError (the system's reason) when the file cannot be opened or mapped, or is no
    // regular file.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    // Says that bytes [offset, offset + length) are not needed for a while: their whole pages
    // leave resident memory and are read again from the file if touched.
    void release(uint64_t offset, uint64_t length) const;
    // Bytes [offset, offset + length) copied to out by reading the file rather than touching
    // the mapping: for bytes needed once, a copy costs less than faulting their pages in.
    void copy(uint64_t offset, uint64_t length, uint8_t* out) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    intptr_t file_ = -1;     // kept open for copy()
    intptr_t mapping_ = 0;   // Windows' section object; unused elsewhere
};

}  // namespace olvadin::platform
