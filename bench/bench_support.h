// Small helpers the benchmark programs share: memory readings of this process, a temporary
// folder that removes itself, and order statistics of repeated timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace olvadin::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A command-line option's value as a whole number from 1 to 100000.
inline int positive(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || value < 1 || value > 100000)
        throw std::invalid_argument(option + " takes a positive whole number, not \"" + text + "\"");
    return static_cast<int>(value);
}

// Resident set size now, in MiB (from /proc, so it falls when memory is handed back).
inline double current_rss_mib() {
    return static_cast<double>(olvadin::platform::resident_bytes()) / (1024.0 * 1024.0);
}

// Highest resident set size of this process image, in MiB. Read from /proc rather than
// getrusage(), whose maximum survives exec() and would report the parent's peak in a
// freshly started measuring process.
inline double peak_rss_mib() {
    return static_cast<double>(olvadin::platform::peak_resident_bytes()) / (1024.0 * 1024.0);
}

// A fresh folder under the system's temporary directory, removed with its content when the
// object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;  // best effort: a leftover temp folder is not worth a failure
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes 16 kHz mono float samples as a 16-bit PCM WAV file with a plain 44-byte header.
inline void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](uint32_t v) {
        const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
        out.write(b, 4);
    };
    auto u16 = [&out](uint16_t v) {
        const char b[2] = {char(v & 0xff), char(v >> 8)};
        out.write(b, 2);
    };
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(16000);
    u32(16000 * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f));
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

inline double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

}  // namespace olvadin::bench
