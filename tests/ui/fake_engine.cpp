#include "fake_engine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>

#include <stdexcept>
#include <thread>

#include "fake_speech.h"

namespace olvadin::testing {

struct FakeEngine::State {
    mutable std::mutex mutex;
    std::condition_variable released_cv;
    std::vector<speech::Segment> segments;
    double duration_s = 0;
    std::chrono::milliseconds pace{0};
    std::optional<std::string> load_failure;
    std::optional<std::string> transcribe_failure;
    bool held = false;
    std::vector<std::string> loads;
    std::vector<std::string> transcribed;
};

namespace {

// Like the real engine's stream: the length is known once the audio is open, and each segment
// costs time to decode.
class PacedStream : public speech::SegmentStream {
public:
    PacedStream(FakeRun run, std::chrono::milliseconds pace) : run_(std::move(run)), pace_(pace) {
        info_ = {run_.duration_s, run_.language, run_.audio, run_.journal};
    }
    std::optional<speech::Segment> next() override {
        if (next_ == run_.segments.size()) return std::nullopt;
        std::this_thread::sleep_for(pace_);
        return run_.segments[next_++];
    }
    const speech::RunInfo& info() const override { return info_; }
    const speech::Timings& timings() const override { return timings_; }

private:
    FakeRun run_;
    std::chrono::milliseconds pace_;
    std::size_t next_ = 0;
    speech::RunInfo info_;
    speech::Timings timings_;
};

// Unlike the shared FakeModel, loads and runs are gated by the engine's shared state.
class GatedModel : public speech::WhisperModel {
public:
    explicit GatedModel(std::shared_ptr<FakeEngine::State> state) : state_(std::move(state)) {}

    std::unique_ptr<speech::SegmentStream> transcribe(const std::string& audio_path,
                                                      const speech::TranscribeOptions&) override {
        std::unique_lock lock(state_->mutex);
        state_->transcribed.push_back(audio_path);
        state_->released_cv.wait(lock, [&] { return !state_->held; });
        if (state_->transcribe_failure) {
            const std::string message = *std::exchange(state_->transcribe_failure, std::nullopt);
            throw std::runtime_error(message);
        }
        FakeRun run;
        run.segments = state_->segments;
        run.duration_s = state_->duration_s;
        if (state_->pace > std::chrono::milliseconds(0))
            return std::make_unique<PacedStream>(std::move(run), state_->pace);
        return std::make_unique<FakeStream>(std::move(run));
    }
    double load_seconds() const override { return 0; }
    speech::ComputeForms compute_forms() const override { return {}; }

private:
    std::shared_ptr<FakeEngine::State> state_;
};

}  // namespace

FakeEngine::FakeEngine() : state_(std::make_shared<State>()) {}

core::EngineAccess FakeEngine::access() const {
    core::EngineAccess access;
    access.cuda_available = [] { return false; };
    access.load_model = [state = state_](const std::string& name, const std::string&,
                                         const std::string&) -> std::unique_ptr<speech::WhisperModel> {
        std::lock_guard lock(state->mutex);
        if (state->load_failure) {
            const std::string message = *std::exchange(state->load_failure, std::nullopt);
            throw std::runtime_error(message);
        }
        state->loads.push_back(name);
        return std::make_unique<GatedModel>(state);
    };
    return access;
}

void FakeEngine::set_output(std::vector<speech::Segment> segments, double duration_s) {
    std::lock_guard lock(state_->mutex);
    state_->segments = std::move(segments);
    state_->duration_s = duration_s;
}

void FakeEngine::set_pace(std::chrono::milliseconds per_segment) {
    std::lock_guard lock(state_->mutex);
    state_->pace = per_segment;
}

void FakeEngine::fail_next_load(const std::string& message) {
    std::lock_guard lock(state_->mutex);
    state_->load_failure = message;
}

void FakeEngine::fail_next_transcribe(const std::string& message) {
    std::lock_guard lock(state_->mutex);
    state_->transcribe_failure = message;
}

void FakeEngine::hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
}

void FakeEngine::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
    }
    state_->released_cv.notify_all();
}

std::vector<std::string> FakeEngine::loads() const {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

std::vector<std::string> FakeEngine::transcribed() const {
    std::lock_guard lock(state_->mutex);
    return state_->transcribed;
}

std::optional<std::string> FakeDialogs::open_file(QWidget*, const std::string& title,
                                                  const std::vector<ui::FileFilter>& filters) {
    open_calls.push_back({title, filters});
    if (open_answers.empty()) return std::nullopt;
    std::optional<std::string> answer = open_answers.front();
    open_answers.pop_front();
    return answer;
}

std::optional<std::string> FakeDialogs::save_file(QWidget*, const std::string& default_ext,
                                                  const std::vector<ui::FileFilter>& filters,
                                                  const std::string& suggested_name) {
    save_calls.push_back({default_ext, filters, suggested_name});
    if (save_answers.empty()) return std::nullopt;
    std::optional<std::string> answer = save_answers.front();
    save_answers.pop_front();
    return answer;
}

void FakeDialogs::error(QWidget*, const std::string& title, const std::string& message) {
    box("error", title, message);
}
void FakeDialogs::warning(QWidget*, const std::string& title, const std::string& message) {
    box("warning", title, message);
}
void FakeDialogs::information(QWidget*, const std::string& title, const std::string& message) {
    box("information", title, message);
}

void FakeDialogs::box(std::string kind, const std::string& title, const std::string& message) {
    boxes.push_back({std::move(kind), title, message});
    if (while_box_open) while_box_open(boxes.back());
}

TextRecorder::TextRecorder(const QLabel* label) : label_(label) {
    note();
    QCoreApplication::instance()->installEventFilter(this);
}

TextRecorder::~TextRecorder() { QCoreApplication::instance()->removeEventFilter(this); }

bool TextRecorder::eventFilter(QObject*, QEvent*) {
    note();
    return false;
}

std::vector<std::string> TextRecorder::seen() {
    note();
    return seen_;
}

void TextRecorder::note() {
    std::string text = label_->text().toStdString();
    if (seen_.empty() || seen_.back() != text) seen_.push_back(std::move(text));
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace olvadin::testing
