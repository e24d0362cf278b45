// Files that must survive a crash or a power cut, and the few file facts the engine's own
// bookkeeping needs that the standard library does not give: which file an open handle is,
// exclusive use between processes, data on the disk before the call returns, and replacing a
// file in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace olvadin::platform {

// Which file this is, across names: equal ids name the same file on the same volume.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

struct FileFacts {
    bool regular = false;
    bool directory = false;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // since the epoch
    int64_t changed_ns = 0;   // the entry's last change (metadata or content)
    FileId id;
};

// Facts of the file at `path`; of a link itself when follow_links is false. nullopt (and ec)
// when there is no such entry or it cannot be read.
std::optional<FileFacts> facts_of(const std::filesystem::path& path, bool follow_links,
                                  std::error_code& ec);

// An open file. Moving only; closed with the object, which also ends its lock.
class File {
public:
    enum class Mode {
        read,              // the user's files, which may well be links, only ever read
        read_write,        // our own file, existing; never through a link
        read_write_create, // our own file, made when missing; never through a link
        create_new,        // our own file, which must not exist yet
    };

    File() = default;
    // Opens `path`; an unopened File (false) and ec on failure. Our own files are private to
    // the user; a link in their place is refused rather than followed.
    static File open(const std::filesystem::path& path, Mode mode, std::error_code& ec);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    explicit operator bool() const;

    // Reads at the current position; the count read, 0 at the end, -1 (and ec) on failure.
    int64_t read(void* out, size_t n, std::error_code& ec);
    // Reads at `offset` without moving the position; as read().
    int64_t read_at(uint64_t offset, void* out, size_t n, std::error_code& ec);
    // Writes all of `bytes` at the current position; false and ec when it could not.
    bool write_all(std::string_view bytes, std::error_code& ec);
    bool write_all_at(uint64_t offset, std::string_view bytes, std::error_code& ec);
    bool truncate(uint64_t size, std::error_code& ec);
    bool seek(uint64_t offset, std::error_code& ec);
    // The content on the disk before it returns.
    bool sync(std::error_code& ec);
    // Exclusive use among processes that ask the same way, without waiting: false when another
    // holds it (ec stays clear) or on failure (ec set). Ends when the file is closed.
    bool try_lock(std::error_code& ec);
    std::optional<FileFacts> facts(std::error_code& ec) const;
    // True when this open file is still the one named `path` (not a link), which another
    // process may have removed or replaced since it was opened.
    bool is_at(const std::filesystem::path& path) const;
    void close() noexcept;

private:
    intptr_t handle_ = -1;
};

// Makes a new or renamed entry of `folder` survive a power cut along with its content. Where
// renames are made durable by themselves (replace_file on Windows), nothing to do.
bool sync_folder(const std::filesystem::path& folder, std::error_code& ec);

// Moves `from` to `to` in one step, replacing `to` when it exists; durable when it returns.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec);

// Removes a file, also one that is open (ours always are opened to allow that). False and ec
// on failure; a missing file is a failure with std::errc::no_such_file_or_directory.
bool remove_file(const std::filesystem::path& path, std::error_code& ec);

// Sets the modification time of the file at `path` (not through a link) to now.
bool touch(const std::filesystem::path& path, std::error_code& ec);

// Makes `folder` (its parent must exist) accessible to this user only; true when it exists
// afterwards as a folder, made now or before.
bool make_private_folder(const std::filesystem::path& folder, std::error_code& ec);

// A new folder under `parent` named prefix + something unique, that no one else can have made
// or can enter. Throws OsError.
std::filesystem::path make_temp_folder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace olvadin::platform
