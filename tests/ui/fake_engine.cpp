/*
 * A window test scripts this engine from its own thread while a run's worker reads the script, so
 * both meet in one mutex-guarded State. FakeEngine's setters write it, the models handed out
 * through access() read it, and a condition variable parks a run until the test lets it go on.
 * FakeDialogs, TextRecorder and wait_until take no lock: they belong to the thread that runs the
 * application's events. A test scripts output and answers first, starts the run, then pumps events
 * with wait_until until the window shows what it expects.
 */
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
    // Serves two different waits, the hold at the start of transcribe and the window limit, so
    // waking it takes notify_all and each waiter tests its own condition again.
    std::condition_variable released_cv;
    std::vector<speech::Segment> segments;
    std::vector<FakeWindow> windows;
    speech::JournalReport journal;
    double duration_s = 0;
    std::chrono::milliseconds pace{0};
    std::optional<std::string> load_failure;
    std::optional<std::string> transcribe_failure;
    // Negative means that no failure is scripted.
    int fail_at_segment = -1;
    bool held = false;
    int windows_allowed = -1;
    std::vector<std::string> loads;
    std::vector<int> load_threads;
    std::vector<std::string> transcribed;
};

namespace {

// Unlike the shared FakeModel, loads and runs are gated by the engine's shared state.
class GatedModel : public speech::WhisperModel {
public:
    explicit GatedModel(std::shared_ptr<FakeEngine::State> state) : state_(std::move(state)) {}

    std::unique_ptr<speech::SegmentStream> transcribe(const std::string& audio_path,
                                                      const speech::TranscribeOptions&) override {
        std::unique_lock lock(state_->mutex);
        // Noted before the wait, so a held run and a run that then fails both appear in
        // transcribed().
        state_->transcribed.push_back(audio_path);
        // The wait gives up the mutex, which lets the test still script this run while it is held;
        // everything below is read only after release.
        state_->released_cv.wait(lock, [&] { return !state_->held; });
        if (state_->transcribe_failure) {
            // Taking the message out while throwing makes the failure strike once: the following
            // run succeeds unless another failure is set.
            const std::string message = *std::exchange(state_->transcribe_failure, std::nullopt);
            throw std::runtime_error(message);
        }
        // The script is copied here, so set_output, set_windows or set_journal called later affect
        // only the next transcribe. The window limit and the pace are instead read afresh before
        // each window.
        FakeRun run;
        run.segments = state_->segments;
        run.windows = state_->windows;
        run.journal = state_->journal;
        run.duration_s = state_->duration_s;
        run.fail_after = std::exchange(state_->fail_at_segment, -1);
        // Like the real engine's stream: the length is known once the audio is open, and each
        // window costs time to decode.
        run.length_known = state_->pace > std::chrono::milliseconds(0);
        // Holds the shared state by its own pointer, so the callback doesn't depend on the model
        // or the FakeEngine still existing.
        run.before_window = [state = state_](int window) {
            std::chrono::milliseconds pace;
            {
                std::unique_lock lock(state->mutex);
                state->released_cv.wait(lock, [&] {
                    // With 2 windows allowed, indices 0 and 1 pass and index 2 waits until the
                    // limit is raised or lifted.
                    return state->windows_allowed < 0 || window < state->windows_allowed;
                });
                pace = state->pace;
            }
            // Slept outside the lock, or the setters and getters would block the test's thread for
            // the whole pace.
            std::this_thread::sleep_for(pace);
        };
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
    access.load_model = [state = state_](const std::string& name, const std::string&, const std::string&,
                                         int threads) -> std::unique_ptr<speech::WhisperModel> {
        std::lock_guard lock(state->mutex);
        // A failed load throws before the lines below, so it leaves no entry in loads() or
        // load_threads(), which therefore stay the same length and in step.
        if (state->load_failure) {
            const std::string message = *std::exchange(state->load_failure, std::nullopt);
            throw std::runtime_error(message);
        }
        state->loads.push_back(name);
        state->load_threads.push_back(threads);
        return std::make_unique<GatedModel>(state);
    };
    return access;
}

void FakeEngine::set_output(std::vector<speech::Segment> segments, double duration_s) {
    std::lock_guard lock(state_->mutex);
    state_->segments = std::move(segments);
    state_->duration_s = duration_s;
}

void FakeEngine::set_windows(std::vector<FakeWindow> windows) {
    std::lock_guard lock(state_->mutex);
    state_->windows = std::move(windows);
}

void FakeEngine::set_journal(speech::JournalReport journal) {
    std::lock_guard lock(state_->mutex);
    state_->journal = std::move(journal);
}

void FakeEngine::set_pace(std::chrono::milliseconds per_window) {
    std::lock_guard lock(state_->mutex);
    state_->pace = per_window;
}

void FakeEngine::fail_next_load(const std::string& message) {
    std::lock_guard lock(state_->mutex);
    state_->load_failure = message;
}

void FakeEngine::fail_next_transcribe(const std::string& message) {
    std::lock_guard lock(state_->mutex);
    state_->transcribe_failure = message;
}

void FakeEngine::fail_at_segment(int index) {
    std::lock_guard lock(state_->mutex);
    state_->fail_at_segment = index;
}

void FakeEngine::allow_windows(int count) {
    {
        std::lock_guard lock(state_->mutex);
        // Lowering the count can't take back windows already given; it only stops the next one
        // whose index reaches it.
        state_->windows_allowed = count;
    }
    state_->released_cv.notify_all();
}

void FakeEngine::hold() {
    std::lock_guard lock(state_->mutex);
    // Needs no notification, since it can't make a waiting run ready. It stops runs at the start
    // of transcribe, not one already giving windows.
    state_->held = true;
}

void FakeEngine::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->windows_allowed = -1;
    }
    state_->released_cv.notify_all();
}

std::vector<std::string> FakeEngine::loads() const {
    std::lock_guard lock(state_->mutex);
    // Returned as a copy made under the lock, because a worker may append while the test compares.
    return state_->loads;
}

std::vector<int> FakeEngine::load_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->load_threads;
}

std::vector<std::string> FakeEngine::transcribed() const {
    std::lock_guard lock(state_->mutex);
    return state_->transcribed;
}

std::optional<std::string> FakeDialogs::open_file(QWidget*, const std::string& title,
                                                  const std::vector<ui::FileFilter>& filters) {
    // Recorded before the answer is looked up, so cancelled calls count too. With one answer
    // queued, the first call returns it and the second returns nullopt, yet open_calls holds both.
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
    // The box is already in the list when the callback runs. The callback gets a reference into
    // that vector, which stops being valid once the callback clears it or causes another box to be
    // added.
    if (while_box_open) while_box_open(boxes.back());
}

TextRecorder::TextRecorder(const QLabel* label) : label_(label) {
    // Puts the text from before the recording first in the list. The label must outlive the
    // recorder, as every filtered event reads it.
    note();
    QCoreApplication::instance()->installEventFilter(this);
}

TextRecorder::~TextRecorder() { QCoreApplication::instance()->removeEventFilter(this); }

bool TextRecorder::eventFilter(QObject*, QEvent*) {
    note();
    // False lets the event travel on to its receiver; true would swallow it and freeze the window
    // under test.
    return false;
}

std::vector<std::string> TextRecorder::seen() {
    // Catches a change made since the last event, which the filter has had no chance to see.
    note();
    return seen_;
}

void TextRecorder::note() {
    std::string text = label_->text().toStdString();
    // Only neighbours are compared: the texts A, A, B, A are kept as A, B, A, so a return to an
    // earlier text still shows.
    if (seen_.empty() || seen_.back() != text) seen_.push_back(std::move(text));
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0. It is called again each round and should be cheap and repeatable.
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Keeps the loop from spinning at full speed when no events are pending.
        QThread::msleep(1);
    }
    return true;
}

}  // namespace olvadin::testing
