#include "fixtures.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <random>

#include "platform/process.h"

namespace olvadin::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("olvadin-test-" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(rd() % 100000));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

fs::path copy_fixture(const std::string& relative, const fs::path& dir,
                      const std::string& new_name) {
    const fs::path from = fixture(relative);
    const fs::path to = dir / (new_name.empty() ? from.filename() : speech::utf8_path(new_name));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    return to;
}

std::string native_lines(const std::string& text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

std::vector<std::string> sorted_file_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.push_back(speech::utf8_string(it->path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace olvadin::testing
