#include "speech/vad/speech_join.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "speech/vad/silero_vad.h"

namespace olvadin::speech::vad {

namespace {

double to_s(int64_t samples) { return static_cast<double>(samples) / static_cast<double>(kSampleRate); }

}  // namespace

SpeechTimeline::SpeechTimeline(std::vector<JoinedPiece> pieces) : pieces_(std::move(pieces)) {
    int64_t joined = 0;
    int64_t original = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        const JoinedPiece& p = pieces_[i];
        if (p.length_samples <= 0 || p.joined_start_samples != joined || p.original_start_samples < original)
            throw std::invalid_argument("SpeechTimeline: piece " + std::to_string(i) +
                                        " is empty, leaves a gap or overlaps its predecessor");
        joined += p.length_samples;
        original = p.original_start_samples + p.length_samples;
    }
}

int64_t SpeechTimeline::joined_num_samples() const {
    return pieces_.empty() ? 0 : pieces_.back().joined_start_samples + pieces_.back().length_samples;
}

double SpeechTimeline::map_start(double joined_s) const {
    if (pieces_.empty()) return joined_s;
    // The last piece starting at or before the time: a border goes to the later piece.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), joined_s,
                               [](double t, const JoinedPiece& p) { return t < to_s(p.joined_start_samples); });
    if (it == pieces_.begin()) return to_s(pieces_.front().original_start_samples);
    const JoinedPiece& p = *std::prev(it);
    const double offset = std::min(joined_s - to_s(p.joined_start_samples), to_s(p.length_samples));
    return to_s(p.original_start_samples) + offset;
}

double SpeechTimeline::map_end(double joined_s) const {
    if (pieces_.empty()) return joined_s;
    // The first piece ending at or after the time: a border goes to the earlier piece.
    auto it = std::lower_bound(pieces_.begin(), pieces_.end(), joined_s, [](const JoinedPiece& p, double t) {
        return to_s(p.joined_start_samples + p.length_samples) < t;
    });
    if (it == pieces_.end()) {
        const JoinedPiece& last = pieces_.back();
        return to_s(last.original_start_samples + last.length_samples);
    }
    const double offset = std::max(joined_s - to_s(it->joined_start_samples), 0.0);
    return to_s(it->original_start_samples) + offset;
}

// The regions clipped to n samples, empty ones dropped, as pieces of the joined audio.
std::vector<JoinedPiece> joined_pieces(int64_t n, const std::vector<SpeechRegion>& regions) {
    std::vector<JoinedPiece> pieces;
    int64_t joined = 0;
    int64_t previous_end = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        const int64_t start = std::clamp<int64_t>(regions[i].start_samples, 0, n);
        const int64_t end = std::clamp<int64_t>(regions[i].end_samples, 0, n);
        if (end <= start) continue;
        if (start < previous_end)
            throw std::invalid_argument("join_speech: speech region " + std::to_string(i) +
                                        " starts before the previous one ends");
        pieces.push_back({joined, start, end - start});
        joined += end - start;
        previous_end = end;
    }
    return pieces;
}

JoinedSpeech join_speech(const float* samples, int64_t n, const std::vector<SpeechRegion>& regions) {
    if (n < 0 || (n > 0 && samples == nullptr))
        throw std::invalid_argument("join_speech: invalid sample buffer");
    std::vector<JoinedPiece> pieces = joined_pieces(n, regions);
    JoinedSpeech out;
    out.samples.reserve(static_cast<size_t>(pieces.empty() ? 0 : pieces.back().joined_start_samples +
                                                                     pieces.back().length_samples));
    for (const JoinedPiece& p : pieces)
        out.samples.insert(out.samples.end(), samples + p.original_start_samples,
                           samples + p.original_start_samples + p.length_samples);
    out.timeline = SpeechTimeline(std::move(pieces));
    return out;
}

TimelineSpeechProbabilities::TimelineSpeechProbabilities(const SileroVad& vad) : vad_(vad) {}

TimelineSpeechProbabilities::~TimelineSpeechProbabilities() = default;

void TimelineSpeechProbabilities::push(const AudioBlock& block) {
    if (block.samples.empty()) return;
    if (!stream_ || block.start != stream_end_) {
        end_stretch();
        stream_from_ = block.start / kChunkSamples * kChunkSamples;
        stream_ = std::make_unique<SileroVadStream>(vad_);
        stream_->push_zeros(block.start - stream_from_);
    }
    stream_->push(block.samples.data(), static_cast<int64_t>(block.samples.size()));
    stream_end_ = block.end();
}

void TimelineSpeechProbabilities::end_stretch() {
    if (!stream_) return;
    const std::vector<float> p = stream_->finish();
    stream_.reset();
    const auto at = static_cast<size_t>(stream_from_ / kChunkSamples);
    if (probs_.size() < at + p.size()) probs_.resize(at + p.size(), 0.0f);
    std::copy(p.begin(), p.end(), probs_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<float> TimelineSpeechProbabilities::finish(int64_t length) {
    end_stretch();
    probs_.resize(static_cast<size_t>((length + kChunkSamples - 1) / kChunkSamples), 0.0f);
    return std::move(probs_);
}

}  // namespace olvadin::speech::vad
