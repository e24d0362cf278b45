// Helpers shared by the test suites: the reference fixtures next to the repository and
// scratch folders that clean up after themselves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "speech/text/utf8.h"

namespace olvadin::testing {

// The shared fixtures folder (../shared/fixtures from the repository root).
inline std::filesystem::path fixtures_dir() {
    return std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures";
}

// Names given as std::string are UTF-8 here, as everywhere in the program (a plain
// std::filesystem::path(std::string) would read them in Windows' ANSI code page).
inline std::filesystem::path fixture(const std::string& relative) {
    return fixtures_dir() / speech::utf8_path(relative);
}

// A fresh, empty folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / speech::utf8_path(name); }

private:
    std::filesystem::path path_;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// `text` with its line ends as the minutes files are written on this system: each LF as
// CR LF on Windows, unchanged elsewhere.
std::string native_lines(const std::string& text);

// Names of the entries of a folder as UTF-8, sorted; empty when it is not a folder.
std::vector<std::string> sorted_file_names(const std::filesystem::path& folder);

// Copies a fixture into dir (fixtures are read-only in CI) and returns the copy's path.
std::filesystem::path copy_fixture(const std::string& relative, const std::filesystem::path& dir,
                                   const std::string& new_name = {});

}  // namespace olvadin::testing

// Skips the current test, with a clear message, when the shared fixtures are not present.
#define OLVADIN_REQUIRE_FIXTURES()                                                         \
    do {                                                                                   \
        if (!std::filesystem::is_directory(::olvadin::testing::fixtures_dir()))            \
            GTEST_SKIP() << "shared fixtures not found at "                                \
                         << ::olvadin::testing::fixtures_dir()                             \
                         << " (clone the repository next to its shared/ folder)";           \
    } while (0)
