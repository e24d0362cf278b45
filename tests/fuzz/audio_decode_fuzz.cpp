// Any bytes as an audio file: decoding either succeeds with samples in [-1, 1] and filled-in
// silence that fits its timeline, or throws AudioError. Memory that follows a claimed length
// rather than the content shows up as an out-of-memory report. The decoder reads files, so the
// input goes through a temporary file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "speech/audio/decode.h"
#include "speech/errors.h"

namespace {

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = [] {
        return olvadin::platform::make_temp_folder(std::filesystem::temp_directory_path(), "olvadin-fuzz-") /
               "input";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& path = scratch_file();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    } else {
        std::abort();
    }
    try {
        olvadin::speech::AudioDecodeReport report;
        const olvadin::speech::AudioTimeline audio =
            olvadin::speech::decode_audio_timeline(path, report);
        for (const auto& stretch : audio.stretches())
            for (const float v : stretch.samples)
                if (!(v >= -1.0f && v <= 1.0f)) std::abort();
        if (report.silence_stretches < 0 || report.inserted_silence_samples < 0 ||
            report.inserted_silence_samples > audio.length() ||
            audio.stored_samples() > audio.length())
            std::abort();
    } catch (const olvadin::speech::AudioError&) {
    }
    return 0;
}
