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

// One window of a scripted run: how many of the run's segments it gives, in order, and how
// far into the recording the run has got once it is decoded.
struct FakeWindow {
    int segments = 0;
    double decoded_to_s = 0;
};

struct FakeRun {
    std::vector<speech::Segment> segments;
    // How next_window() hands the segments out; empty: one window per segment, the run
    // having got to its end.
    std::vector<FakeWindow> windows;
    double duration_s = 0;
    std::string language = "ja";
    bool length_known = false;  // the length is known from the start, as with the real engine
    // throw when the segment at this index is asked for (with windows: the window that holds it)
    int fail_after = -1;
    speech::AudioDecodeReport audio;  // damage the run reports
    speech::JournalReport journal;    // known from the start, as with the real engine
    std::function<void()> on_forget;  // called when the run's journal is forgotten
    // called on the reading thread before each window with its index; may wait or take time
    std::function<void(int window)> before_window;
};

// Read either by next() or by next_window(), not both.
class FakeStream : public speech::SegmentStream {
public:
    explicit FakeStream(FakeRun run) : run_(std::move(run)) {
        info_.journal = run_.journal;
        if (run_.length_known) info_.duration_s = run_.duration_s;
        if (run_.windows.empty())
            for (const speech::Segment& s : run_.segments) run_.windows.push_back({1, s.end_s});
    }
    std::optional<speech::Segment> next() override {
        if (next_ == run_.segments.size()) return end();
        if (run_.before_window) run_.before_window(static_cast<int>(next_));
        fail_at(next_);
        return run_.segments[next_++];
    }
    std::optional<speech::WindowSegments> next_window() override {
        if (window_ == run_.windows.size()) return end();
        if (run_.before_window) run_.before_window(static_cast<int>(window_));
        const FakeWindow& w = run_.windows[window_++];
        speech::WindowSegments out;
        out.decoded_to_s = w.decoded_to_s;
        for (int i = 0; i < w.segments; ++i) {
            fail_at(next_);
            out.segments.push_back(run_.segments[next_++]);
        }
        return out;
    }
    const speech::RunInfo& info() const override { return info_; }
    const speech::Timings& timings() const override { return timings_; }
    void forget_journal() override {
        if (run_.on_forget) run_.on_forget();
    }

private:
    std::nullopt_t end() {
        // Like the real engine, the run's facts are settled when the pass ends.
        info_.duration_s = run_.duration_s;
        info_.language = run_.language;
        info_.audio = run_.audio;
        return std::nullopt;
    }
    void fail_at(std::size_t segment) const {
        if (static_cast<int>(segment) == run_.fail_after)
            throw speech::ComputeError("デコードに失敗しました");
    }

    FakeRun run_;
    std::size_t next_ = 0;
    std::size_t window_ = 0;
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
