#include "speech/audio/span_reader.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "speech/errors.h"

namespace olvadin::speech {

SpanReader::SpanReader(std::filesystem::path path, std::vector<SampleSpan> spans, std::vector<SampleSpan> stretches)
    : path_(std::move(path)), spans_(std::move(spans)), stretches_(std::move(stretches)) {
    int64_t previous_end = 0;
    for (const SampleSpan& s : spans_) {
        if (s.end <= s.start || s.start < previous_end)
            throw std::invalid_argument("SpanReader: spans must be sorted, disjoint and not empty");
        previous_end = s.end;
        size_ += s.end - s.start;
    }
    done_ = spans_.empty();
    if (!stretches_.empty()) next_ = stretches_.front().start;
}

SpanReader::~SpanReader() = default;

void SpanReader::read(int64_t from, int64_t n, float* out) {
    if (from < buffer_start_) throw std::logic_error("SpanReader: a read started before the previous one");
    if (n <= 0) return;
    // What lies before this read is not asked for again.
    const int64_t drop = std::min(from, produced_) - buffer_start_;
    buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
    buffer_start_ += drop;
    keep_from_ = from;
    decode_until(std::min(from + n, size_));

    std::fill(out, out + n, 0.0f);
    const int64_t end = std::min(from + n, produced_);
    if (end > from) std::copy(buffer_.begin() + (from - buffer_start_), buffer_.begin() + (end - buffer_start_), out);
}

void SpanReader::decode_until(int64_t until) {
    if (done_ || produced_ >= until) return;
    if (!decoder_) {
        try {
            decoder_ = std::make_unique<AudioDecoder>(path_, report_);
        } catch (const AudioError& e) {
            return end_early(0, e.what());
        }
    }
    while (produced_ < until && !done_) {
        bool more = false;
        try {
            more = decoder_->next(block_);
        } catch (const AudioError& e) {
            return end_early(decoder_->length(), e.what());
        }
        if (!more) {
            // The spans were not all read: the file ends sooner than it did.
            return end_early(decoder_->length(), report_.read_stop_reason.empty()
                                                     ? std::string("音声ファイルが前より短くなっています")
                                                     : report_.read_stop_reason);
        }
        take(block_);
    }
}

void SpanReader::take(const AudioBlock& block) {
    // The blocks must tile the first pass's stretches exactly, or this is other audio.
    while (stretch_ < stretches_.size() && next_ == stretches_[stretch_].end) {
        if (++stretch_ < stretches_.size()) next_ = stretches_[stretch_].start;
    }
    if (stretch_ == stretches_.size() || block.start != next_ || block.end() > stretches_[stretch_].end)
        return end_early(block.start, "音声ファイルが文字起こしの途中で変わりました");
    next_ = block.end();

    for (; span_ < spans_.size(); ++span_) {
        const SampleSpan& s = spans_[span_];
        if (s.start >= block.end()) break;
        const int64_t a = std::max(s.start, block.start);
        const int64_t b = std::min(s.end, block.end());
        if (b > a) append(block.samples.data() + (a - block.start), b - a);
        if (s.end > block.end()) break;
    }
    if (span_ == spans_.size()) {
        done_ = true;
        decoder_.reset();
    }
}

void SpanReader::append(const float* samples, int64_t n) {
    // Samples before the latest read's start are dropped on arrival.
    const int64_t skip = std::clamp<int64_t>(keep_from_ - produced_, 0, n);
    if (buffer_.empty()) buffer_start_ = produced_ + skip;
    buffer_.insert(buffer_.end(), samples + skip, samples + n);
    produced_ += n;
}

void SpanReader::end_early(int64_t recording_samples, std::string reason) {
    if (!stop_) stop_ = Stop{produced_, recording_samples, std::move(reason)};
    done_ = true;
    decoder_.reset();
}

}  // namespace olvadin::speech
