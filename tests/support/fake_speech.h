// A scripted stand-in for the speech engine, shared by the core and window tests: a stream
// that yields given segments or fails where told, and a model that hands such streams out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/engine/engine.h"
#include "speech/errors.h"

namespace olvadin::testing {

struct FakeRun {
    std::vector<speech::Segment> segments;
    double duration_s = 0;
    std::string language = "ja";
    int fail_after = -1;  // throw when the segment at this index is asked for
    speech::AudioDecodeReport audio;  // damage the run reports
    speech::JournalReport journal;    // known from the start, as with the real engine
    std::function<void()> on_forget;  // called when the run's journal is forgotten
};

class FakeStream : public speech::SegmentStream {
public:
    explicit FakeStream(FakeRun run) : run_(std::move(run)) { info_.journal = run_.journal; }
    std::optional<speech::Segment> next() override {
        if (static_cast<int>(next_) == run_.fail_after)
            throw speech::ComputeError("デコードに失敗しました");
        if (next_ == run_.segments.size()) {
            // Like the real engine, the run's facts are settled when the pass ends.
            info_.duration_s = run_.duration_s;
            info_.language = run_.language;
            info_.audio = run_.audio;
            return std::nullopt;
        }
        return run_.segments[next_++];
    }
    const speech::RunInfo& info() const override { return info_; }
    const speech::Timings& timings() const override { return timings_; }
    void forget_journal() override {
        if (run_.on_forget) run_.on_forget();
    }

private:
    FakeRun run_;
    std::size_t next_ = 0;
    speech::RunInfo info_;
    speech::Timings timings_;
};

class FakeModel : public speech::WhisperModel {
public:
    std::function<FakeRun(const std::string& path, const speech::TranscribeOptions&)> script;
    std::unique_ptr<speech::SegmentStream> transcribe(
        const std::string& path, const speech::TranscribeOptions& options) override {
        return std::make_unique<FakeStream>(script(path, options));
    }
    double load_seconds() const override { return 0; }
    speech::ComputeForms compute_forms() const override { return {}; }
};

inline speech::Segment engine_segment(double start_s, double end_s, std::string text) {
    speech::Segment s;
    s.start_s = start_s;
    s.end_s = end_s;
    s.text = std::move(text);
    return s;
}

}  // namespace olvadin::testing
