#include "speech/run/window_source.h"

#include <chrono>
#include <utility>

#include "speech/audio/decode.h"
#include "speech/vad/silero_vad.h"
#include "speech/vad/speech_regions.h"

namespace olvadin::speech {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where each piece lies in the recording, the spans a reader decodes.
std::vector<SampleSpan> spans_of(const std::vector<vad::JoinedPiece>& pieces) {
    std::vector<SampleSpan> spans;
    spans.reserve(pieces.size());
    for (const vad::JoinedPiece& p : pieces)
        spans.push_back({p.original_start_samples, p.original_start_samples + p.length_samples});
    return spans;
}

}  // namespace

WindowSource::WindowSource(const std::filesystem::path& path, const std::function<const vad::SileroVad&()>& vad,
                           const nn::Tensor& mel_filters, AudioDecodeReport& report, Timings& timings)
    : path_(path), report_(report), mel_(mel_filters) {
    // First reading: the voice filter runs on each block as it is decoded; only the
    // probabilities and where the real audio lies are kept.
    const auto start = Clock::now();
    AudioDecoder decoder(path, report);
    std::optional<vad::TimelineSpeechProbabilities> probs;
    double vad_s = 0;
    AudioBlock block;
    while (decoder.next(block)) {
        if (!vad) continue;
        const auto vad_start = Clock::now();
        // Loaded only for a recording that holds audio.
        if (!probs) probs.emplace(vad());
        probs->push(block);
        vad_s += seconds_since(vad_start);
    }
    facts_.length = decoder.length();
    facts_.stretches = decoder.stretches();

    // The windows read joined audio whenever the recording is not one plain array: the speech
    // the voice filter found, or without the filter every stretch of real audio, gaps left out.
    // Either way times go back to the recording through the joined timeline.
    const int64_t length = facts_.length;
    if (probs) {
        const auto vad_start = Clock::now();
        const auto regions = vad::find_speech_regions(probs->finish(length), length,
                                                      vad::SpeechRegionParams::transcription());
        facts_.pieces = vad::joined_pieces(length, regions);
        facts_.mapped = true;
        vad_s += seconds_since(vad_start);
    } else {
        int64_t joined = 0;
        for (const SampleSpan& s : facts_.stretches) {
            facts_.pieces.push_back({joined, s.start, s.end - s.start});
            joined += s.end - s.start;
        }
        facts_.mapped = !(facts_.stretches.size() == 1 && facts_.stretches[0].start == 0 &&
                          facts_.stretches[0].end == length);
    }
    for (const vad::JoinedPiece& p : facts_.pieces) facts_.samples += p.length_samples;
    timings.vad_s += vad_s;
    timings.decode_audio_s += seconds_since(start) - vad_s;

    if (facts_.samples > 0) {
        // Second reading: the scale every window shares comes from the whole audio's spectrogram.
        const auto scale_start = Clock::now();
        SpanReader scale(path_, spans_of(facts_.pieces), facts_.stretches);
        facts_.mel_maximum = mel_.maximum(
            [&scale](int64_t from, int64_t n, float* out) { scale.read(from, n, out); }, facts_.samples);
        if (scale.stop()) {
            note_stop(*scale.stop());
            facts_.samples = scale.stop()->joined_samples;
        }
        timings.decode_audio_s += seconds_since(scale_start);
    }
    facts_.report = report_;
    prepare();
}

WindowSource::WindowSource(const std::filesystem::path& path, const AudioFacts& facts,
                           const nn::Tensor& mel_filters, AudioDecodeReport& report)
    : path_(path), report_(report), mel_(mel_filters), facts_(facts) {
    report_ = facts_.report;
    prepare();
}

void WindowSource::prepare() {
    spans_ = spans_of(facts_.pieces);
    if (facts_.mapped) timeline_ = vad::SpeechTimeline(facts_.pieces);
    samples_ = facts_.samples;
    if (samples_ == 0) return;  // nothing to decode: no windows
    content_frames_ = samples_ / kHopSamples;
    // The third reading goes along with the windows.
    reader_ = std::make_unique<SpanReader>(path_, spans_, facts_.stretches);
}

WindowSource::~WindowSource() = default;

std::optional<nn::Tensor> WindowSource::window(int64_t seek_frame) {
    if (seek_frame >= content_frames_) return std::nullopt;
    const SampleReader read = [this](int64_t from, int64_t n, float* out) { reader_->read(from, n, out); };
    nn::Tensor window = mel_.window(read, samples_, facts_.mel_maximum, seek_frame);
    if (const auto& stop = reader_->stop(); stop && stop->joined_samples < samples_) {
        note_stop(*stop);
        samples_ = stop->joined_samples;
        content_frames_ = samples_ / kHopSamples;
        if (seek_frame >= content_frames_) return std::nullopt;
        window = mel_.window(read, samples_, facts_.mel_maximum, seek_frame);
    }
    return window;
}

// An earlier stop, from the first reading, says more: the report keeps that one.
void WindowSource::note_stop(const SpanReader::Stop& stop) {
    if (report_.read_stopped_s >= 0) return;
    report_.read_stopped_s = static_cast<double>(stop.recording_samples) / kSampleRate;
    report_.read_stop_reason = stop.reason;
}

}  // namespace olvadin::speech
