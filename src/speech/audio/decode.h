// Audio decoding: any container and codec FFmpeg knows, turned into the engine's single
// input format, 16 kHz mono float32, as a stream of blocks on the recording's timeline.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "speech/decode_report.h"
#include "speech/audio/timeline.h"

namespace olvadin::speech {

// A run of real samples at its place on the recording's timeline.
struct AudioBlock {
    int64_t start = 0;           // timeline position of samples[0] (16 kHz samples)
    std::vector<float> samples;  // 16 kHz mono in [-1, 1]
    int64_t end() const { return start + static_cast<int64_t>(samples.size()); }
};

// [start, end) on the recording's timeline, in 16 kHz samples.
struct SampleSpan {
    int64_t start = 0;
    int64_t end = 0;
    friend bool operator==(const SampleSpan&, const SampleSpan&) = default;
};

// Decodes the best audio stream of a file (path in UTF-8 on every platform) to 16 kHz mono
// float32 in [-1, 1], a block at a time, holding only the block being filled: channels are
// averaged, the rate converted, the encoder delay and padding dropped, samples that are not
// numbers (NaN, infinity) turned into silence. A damaged stretch inside a readable file is
// skipped and replaced by silence of the length its timestamps say was lost, so later audio
// keeps its time; silence of a second or more is left as a gap between blocks rather than
// decoded as zeros. Two decoders of one unchanged file give the same blocks.
//
// A file that stops being readable part way (cut short, a read error) ends the stream where
// it stopped, and the report says where (AudioDecodeReport::read_stopped_s).
class AudioDecoder {
public:
    // Opens the file and fills `report` as decoding goes on; `report` must outlive the
    // decoder. Throws AudioError, naming the file and the reason, for a file that is missing,
    // a folder, empty, not audio, or without an audio stream.
    AudioDecoder(const std::filesystem::path& path, AudioDecodeReport& report);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // The next block, at least min_samples long unless a gap or the end comes first; blocks
    // come in timeline order and do not overlap. False after the last one. Throws AudioError
    // when the file holds packets but none of them decodes.
    bool next(AudioBlock& block, int64_t min_samples = 16384);

    // The timeline's length so far: gaps included, final once next() has returned false.
    int64_t length() const;
    // The runs of real samples so far, each as long as every block in it together.
    const std::vector<SampleSpan>& stretches() const;

    class Impl;  // defined in the source file

private:
    std::unique_ptr<Impl> impl_;
};

// The whole file as a timeline in memory (gaps held as distances): for files known to be
// short (tests, tools) and the fuzzing harness. Fills `report`. Throws AudioError as the
// decoder does.
AudioTimeline decode_audio_timeline(const std::filesystem::path& path, AudioDecodeReport& report);

// The same as one array, gaps filled with zeros.
std::vector<float> decode_audio(const std::filesystem::path& path, AudioDecodeReport& report);
std::vector<float> decode_audio(const std::filesystem::path& path);

}  // namespace olvadin::speech
