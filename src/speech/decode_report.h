// What decoding found wrong with a file, beyond the samples themselves. Plain data.
#pragma once

#include <cstdint>
#include <string>

namespace olvadin::speech {

// Sample rate of every signal the engine works on; the report counts samples at this rate.
inline constexpr int kSampleRate = 16000;

// What happened while decoding, beyond the samples themselves.
struct AudioDecodeReport {
    int64_t damaged_packets = 0;           // packets the decoder rejected; their audio was skipped
    int64_t silence_stretches = 0;         // stretches of lost audio filled with silence
    int64_t inserted_silence_samples = 0;  // 16 kHz samples of silence standing in for lost audio
    double first_silence_s = -1;           // where the first filled stretch starts, -1 for none
    int64_t non_finite_samples = 0;        // NaN or infinite samples, decoded as silence
    double first_non_finite_s = -1;        // about where the first one is, -1 for none
    int64_t ignored_timestamp_jumps = 0;   // forward timestamp jumps too large to be real, not filled
    double container_duration_s = -1;     // duration the container declares, -1 when unknown
    double read_stopped_s = -1;            // where reading ended before the file did (cut short,
                                           // unreadable from there on), -1 when read to its end
    std::string read_stop_reason;          // why it ended there, for the user; empty when it did not

    // Whether the samples differ from what the file should have held.
    bool damaged() const {
        return silence_stretches > 0 || non_finite_samples > 0 || read_stopped_s >= 0;
    }
    // Seconds of silence standing in for lost audio.
    double inserted_silence_s() const { return static_cast<double>(inserted_silence_samples) / kSampleRate; }
};

}  // namespace olvadin::speech
