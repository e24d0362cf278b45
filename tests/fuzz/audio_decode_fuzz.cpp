// Any bytes as an audio file: decoding either succeeds with samples in [-1, 1] and filled-in
// silence that fits its timeline, or throws AudioError. Memory that follows a claimed length
// rather than the content shows up as an out-of-memory report. The decoder reads files, so the
// input goes through a temporary file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_folder.h"
#include "speech/audio/decode.h"
#include "speech/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = olvadin::fuzz::scratch_folder() / "input";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)).flush())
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
