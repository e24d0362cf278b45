#include "platform/posix/cgroup_cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace olvadin::platform::cgroup {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(by, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool has_item(std::string_view list, std::string_view item) {
    const std::vector<std::string_view> items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes a space, tab, newline or backslash in a path as \ and three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<int64_t> number(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first line of a small file without its end of line; nullopt when it cannot be read.
std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<int> cpus_of(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<int>(std::clamp<int64_t>((quota + period - 1) / period, 1, INT32_MAX));
}

// v2: "max 100000" (no quota) or "<quota> <period>" in microseconds.
std::optional<int> v2_quota(const fs::path& group) {
    const std::optional<std::string> line = first_line(group / "cpu.max");
    if (!line) return std::nullopt;
    std::istringstream fields(*line);
    std::string quota, period = "100000";
    fields >> quota >> period;
    if (quota == "max") return std::nullopt;
    const std::optional<int64_t> q = number(quota), p = number(period);
    return q && p ? cpus_of(*q, *p) : std::nullopt;
}

// v1: cpu.cfs_quota_us is -1 without a quota.
std::optional<int> v1_quota(const fs::path& group) {
    const std::optional<std::string> quota = first_line(group / "cpu.cfs_quota_us");
    const std::optional<std::string> period = first_line(group / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    const std::optional<int64_t> q = number(*quota), p = number(*period);
    return q && p ? cpus_of(*q, *p) : std::nullopt;
}

struct Membership {
    bool v2 = false;
    std::string path;  // the group within its hierarchy, from its root: "/", "/user.slice/..."
};

}  // namespace

std::optional<int> quota_cpus(std::string_view self_cgroup, std::string_view mountinfo) {
    // "hierarchy:controllers:path" per line; v2's one line is "0::path", v1's lines name
    // their controllers (the cpu controller, often as "cpu,cpuacct").
    std::vector<Membership> groups;
    for (std::string_view line : split(self_cgroup, '\n')) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (id == "0" && controllers.empty()) groups.push_back({true, path});
        else if (has_item(controllers, "cpu")) groups.push_back({false, path});
    }

    std::optional<int> tightest;
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1], super_options = dash[3];
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && has_item(super_options, "cpu"))) continue;
        const std::string root = unescaped(fields[3]);
        const fs::path mount_point = unescaped(fields[4]);
        for (const Membership& group : groups) {
            if (group.v2 != v2) continue;
            // The mount shows the hierarchy from `root` down (a container's mount often shows
            // only its own group); a group outside what it shows is not limited by its files.
            std::string below;
            if (root == "/") below = group.path;
            else if (group.path.compare(0, root.size(), root) == 0 &&
                     (group.path.size() == root.size() || group.path[root.size()] == '/'))
                below = group.path.substr(root.size());
            else continue;
            fs::path rel = fs::path(below).relative_path().lexically_normal();
            if (rel == ".") rel.clear();
            if (!rel.empty() && *rel.begin() == "..") continue;
            // Up to the mount point: a parent's quota holds for every group below it.
            for (;;) {
                const fs::path dir = rel.empty() ? mount_point : mount_point / rel;
                if (const std::optional<int> cpus = v2 ? v2_quota(dir) : v1_quota(dir))
                    tightest = std::min(tightest.value_or(*cpus), *cpus);
                if (rel.empty()) break;
                rel = rel.parent_path();
            }
        }
    }
    return tightest;
}

}  // namespace olvadin::platform::cgroup
