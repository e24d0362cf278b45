// Chosen stretches of a recording read again, back to back, as one shorter signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/audio/decode.h"

namespace olvadin::speech {

// Spans of a recording (its speech, or all its real audio) as one signal, read by decoding
// the file once more from its start: the first pass kept only where the spans are, so memory
// follows the stretch being read, not the recording. Forward only: each read lets go of the
// samples before its start, so a read may not start before the previous one did.
//
// Reading that stops before the end (the file was cut, moved or became unreadable since the
// first pass) or meets other audio than the first pass did (the file changed) ends the signal
// there: later samples read as zeros and stop() says where and why.
class SpanReader {
public:
    // Where the signal ended early: in the joined signal, on the recording's timeline, and why.
    struct Stop {
        int64_t joined_samples = 0;
        int64_t recording_samples = 0;
        std::string reason;
    };

    // spans: sorted, not overlapping, none empty, each within one of `stretches`, the runs of
    // real samples the first pass's decoder found (AudioDecoder::stretches()). Nothing is
    // opened until the first read.
    SpanReader(std::filesystem::path path, std::vector<SampleSpan> spans, std::vector<SampleSpan> stretches);
    ~SpanReader();
    SpanReader(const SpanReader&) = delete;
    SpanReader& operator=(const SpanReader&) = delete;

    // Samples in the joined signal: the spans' lengths together.
    int64_t size() const { return size_; }

    // Copies joined samples [from, from + n) into out, zeros outside the signal and past a
    // stop. Throws std::logic_error for a start before the previous read's.
    void read(int64_t from, int64_t n, float* out);

    // Set once the signal has ended early.
    const std::optional<Stop>& stop() const { return stop_; }

private:
    // Decodes until `until` joined samples are at hand, the spans are done or reading stops.
    void decode_until(int64_t until);
    void take(const AudioBlock& block);
    void append(const float* samples, int64_t n);
    void end_early(int64_t recording_samples, std::string reason);

    std::filesystem::path path_;
    std::vector<SampleSpan> spans_;
    std::vector<SampleSpan> stretches_;
    int64_t size_ = 0;
    AudioDecodeReport report_;  // the first pass's report is the one the user sees
    std::unique_ptr<AudioDecoder> decoder_;
    AudioBlock block_;
    size_t span_ = 0;     // the first span not yet read to its end
    size_t stretch_ = 0;  // the first-pass stretch the decoder is in
    int64_t next_ = 0;    // where the next block must start
    std::vector<float> buffer_;  // joined samples [buffer_start_, produced_)
    int64_t buffer_start_ = 0;
    int64_t produced_ = 0;
    int64_t keep_from_ = 0;  // the latest read's start
    bool done_ = false;  // nothing more will be decoded
    std::optional<Stop> stop_;
};

}  // namespace olvadin::speech
