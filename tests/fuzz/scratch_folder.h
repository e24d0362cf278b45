// A harness's own temporary folder, made on first use and removed when the process ends
// normally (libFuzzer's exit, or the end of the test program that replays the seeds).
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace olvadin::fuzz {

inline const std::filesystem::path& scratch_folder() {
    struct Folder {
        std::filesystem::path path =
            platform::make_temp_folder(std::filesystem::temp_directory_path(), "olvadin-fuzz-");
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace olvadin::fuzz
