#include "platform/mapped_file.h"

#include "platform/windows/win32.h"

#include <algorithm>
#include <cstring>

#include "platform/os_error.h"

namespace olvadin::platform {
namespace {

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

[[noreturn]] void throw_last(const std::string& before = {}) {
    const std::error_code code = last_error();
    throw OsError(code, before.empty() ? error_text(code) : before + " (" + error_text(code) + ")");
}

[[noreturn]] void throw_not_regular() {
    throw OsError(std::make_error_code(std::errc::invalid_argument), "通常のファイルではありません");
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
    // Others may read the file, and rename or delete its name (a newer model moved into place);
    // no one may write it while it is mapped.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Windows opens no folder as a file and says "access denied"; say what it is instead.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw_not_regular();
        SetLastError(error);
        throw_last();
    }
    file_ = reinterpret_cast<intptr_t>(file);
    try {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file, &info)) throw_last();
        if (GetFileType(file) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw_not_regular();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size)) throw_last();
        size_ = static_cast<uint64_t>(size.QuadPart);
        if (size_ == 0) return;  // an empty file has no view; the reader reports the empty file
        const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping == nullptr) throw_last("メモリへの割り当てに失敗しました");
        mapping_ = reinterpret_cast<intptr_t>(mapping);
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        if (view == nullptr) throw_last("メモリへの割り当てに失敗しました");
        data_ = static_cast<const uint8_t*>(view);
    } catch (...) {
        // The destructor does not run for an object never made.
        if (mapping_ != 0) CloseHandle(handle_of(mapping_));
        CloseHandle(file);
        throw;
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (mapping_ != 0) CloseHandle(handle_of(mapping_));
    if (file_ != -1) CloseHandle(handle_of(file_));
}

void MappedFile::copy(uint64_t offset, uint64_t length, uint8_t* out) const {
    // Reads with their own offset: the handle's position is nobody's, so moving it is harmless.
    while (length > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(length, uint64_t{1} << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_of(file_), out, chunk, &got, &at) || got == 0)
            break;  // what the read could not give, the view still holds
        offset += got;
        length -= got;
        out += got;
    }
    if (length > 0 && data_ != nullptr) std::memcpy(out, data_ + offset, length);
}

void MappedFile::release(uint64_t offset, uint64_t length) const {
    if (data_ == nullptr || offset >= size_) return;
    length = std::min(length, size_ - offset);
    static const uint64_t page = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<uint64_t>(info.dwPageSize);
    }();
    const uint64_t first = (offset + page - 1) / page * page;  // only pages wholly inside
    const uint64_t last = (offset + length) / page * page;
    // File views have no "discard"; unlocking pages that were never locked takes them out of
    // the working set instead (it "fails" with ERROR_NOT_LOCKED, which is the expected case).
    // Clean pages of a read-only view come back from the file when touched again.
    if (last > first) VirtualUnlock(const_cast<uint8_t*>(data_) + first, last - first);
}

}  // namespace olvadin::platform
