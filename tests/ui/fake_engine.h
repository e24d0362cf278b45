// Test doubles for the window: a scripted speech engine handed in through EngineAccess, and
// dialogs that answer from a queue and record what was asked.
#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transcriber.h"
#include "fake_speech.h"
#include "ui/dialogs.h"

class QLabel;

namespace olvadin::testing {

// A speech engine whose loads and runs succeed or fail as scripted. Its state is shared with
// the models it hands out, so a worker left blocked in it never touches freed memory.
class FakeEngine {
public:
    FakeEngine();

    core::EngineAccess access() const;

    // What the next runs give: these segments and this duration.
    void set_output(std::vector<speech::Segment> segments, double duration_s);
    // How the next runs' segments come in windows; empty: one window per segment (the default).
    void set_windows(std::vector<FakeWindow> windows);
    // What the next runs say of their journal: a run taken up from it, for instance.
    void set_journal(speech::JournalReport journal);
    // From now on runs know the recording's length from the start, as the real engine does,
    // and take `per_window` to produce each window. Zero: runs that learn the length only
    // at their end and yield their windows at once (the default).
    void set_pace(std::chrono::milliseconds per_window);
    // The next load throws std::runtime_error with this message.
    void fail_next_load(const std::string& message);
    // The next transcribe throws std::runtime_error with this message.
    void fail_next_transcribe(const std::string& message);
    // The next run's decoding breaks off (speech::ComputeError) at the window that holds the
    // segment at `index`.
    void fail_at_segment(int index);
    // Runs give windows only up to this count until more are allowed; -1: no limit.
    void allow_windows(int count);
    // While held, transcribe waits until release(), which also lifts the limit on windows.
    void hold();
    void release();

    std::vector<std::string> loads() const;        // model sizes loaded, in order
    std::vector<int> load_threads() const;         // the thread count of each load (0: unset)
    std::vector<std::string> transcribed() const;  // audio paths transcribed, in order

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Dialogs answered from queues. An empty queue answers "cancelled".
class FakeDialogs : public ui::Dialogs {
public:
    struct Box {
        std::string kind;  // "error", "warning" or "information"
        std::string title;
        std::string message;
    };
    struct SaveCall {
        std::string default_ext;
        std::vector<ui::FileFilter> filters;
        std::string suggested_name;
    };
    struct OpenCall {
        std::string title;
        std::vector<ui::FileFilter> filters;
    };

    std::deque<std::optional<std::string>> open_answers;
    std::deque<std::optional<std::string>> save_answers;
    std::vector<OpenCall> open_calls;
    std::vector<SaveCall> save_calls;
    std::vector<Box> boxes;
    std::function<void(const Box&)> while_box_open;  // called before a box "is dismissed"

    std::optional<std::string> open_file(QWidget*, const std::string& title,
                                         const std::vector<ui::FileFilter>& filters) override;
    std::optional<std::string> save_file(QWidget*, const std::string& default_ext,
                                         const std::vector<ui::FileFilter>& filters,
                                         const std::string& suggested_name) override;
    void error(QWidget*, const std::string& title, const std::string& message) override;
    void warning(QWidget*, const std::string& title, const std::string& message) override;
    void information(QWidget*, const std::string& title, const std::string& message) override;

private:
    void box(std::string kind, const std::string& title, const std::string& message);
};

// Notes a label's text before every event the application handles, so every change that
// lives through at least one event is seen, in order, without consecutive repeats.
class TextRecorder : public QObject {
public:
    explicit TextRecorder(const QLabel* label);
    ~TextRecorder() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    std::vector<std::string> seen();

private:
    void note();
    const QLabel* label_;
    std::vector<std::string> seen_;
};

// Processes events until `done` holds; false after timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

}  // namespace olvadin::testing
