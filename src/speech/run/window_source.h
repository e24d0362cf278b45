// What the long-form loop's windows read: the audio a run decodes (the speech the voice filter
// found, or every stretch of real audio), as log-mel windows computed one at a time, and the
// way from that audio's times back to the recording's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "speech/audio/span_reader.h"
#include "speech/features/log_mel.h"
#include "speech/tensor/tensor.h"
#include "speech/transcription.h"
#include "speech/vad/speech_join.h"

namespace olvadin::speech {

namespace vad {
class SileroVad;
}

// What the first two readings of a recording found: all a later run of the same file and
// settings needs to read its windows again without them (a resumed run keeps them in its
// journal).
struct AudioFacts {
    int64_t length = 0;                     // samples of the recording, gaps included
    std::vector<SampleSpan> stretches;      // where the recording holds real audio
    std::vector<vad::JoinedPiece> pieces;   // what the windows read, in order
    bool mapped = false;                    // whether the windows' times need the pieces
    int64_t samples = 0;                    // of the windows' audio (fewer when reading stopped)
    float mel_maximum = 0;                  // the log-mel's scale
    AudioDecodeReport report;               // what the two readings found
};

// Memory does not grow with the recording: the file is decoded once for the voice filter
// (keeping only where speech is), once more for the log-mel's scale, and a third time as the
// windows move through it, each time holding a window's worth of samples at most.
class WindowSource {
public:
    // Reads the file through for the voice filter (`vad` gives its model; empty: no filter) and
    // for the scale. Fills `report` with what decoding found and `timings` with the time
    // spent; both must outlive the source. Throws AudioError for a file that cannot be
    // decoded at all, ModelFileError for a voice-activity model that cannot be loaded.
    WindowSource(const std::filesystem::path& path, const std::function<const vad::SileroVad&()>& vad,
                 const nn::Tensor& mel_filters, AudioDecodeReport& report, Timings& timings);
    // From what an earlier run of the same file and settings found: nothing is read until the
    // first window. Fills `report` from the facts.
    WindowSource(const std::filesystem::path& path, const AudioFacts& facts, const nn::Tensor& mel_filters,
                 AudioDecodeReport& report);
    ~WindowSource();

    // What the readings found, for a journal; the report as it stood after them.
    const AudioFacts& facts() const { return facts_; }

    // Length of the recording, gaps included.
    double duration_s() const { return static_cast<double>(facts_.length) / kSampleRate; }
    // Frames of audio the windows read; lower once reading has stopped early.
    int64_t content_frames() const { return content_frames_; }
    // Whether times on the windows' audio must go through timeline() to the recording's.
    bool mapped() const { return facts_.mapped; }
    const vad::SpeechTimeline& timeline() const { return timeline_; }

    // The (n_mels, 3000) log-mel window at seek_frame, as the whole audio's spectrogram would
    // give it, or nothing at or past content_frames(). Windows are asked for with growing
    // seek_frame. When reading stops inside the window, the report says so and the window is
    // that of the audio read so far (content_frames() drops), or nothing if none is left.
    std::optional<nn::Tensor> window(int64_t seek_frame);

private:
    // Spans, timeline, window count and the reader from facts_.
    void prepare();
    void note_stop(const SpanReader::Stop& stop);

    std::filesystem::path path_;
    AudioDecodeReport& report_;
    WindowedLogMel mel_;
    AudioFacts facts_;
    std::vector<SampleSpan> spans_;
    std::unique_ptr<SpanReader> reader_;
    int64_t samples_ = 0;  // of the windows' audio, lower once the third reading stopped early
    int64_t content_frames_ = 0;
    vad::SpeechTimeline timeline_;
};

}  // namespace olvadin::speech
