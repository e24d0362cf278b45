// The desktop application: one window that picks an audio file, transcribes it on a worker
// thread and saves the minutes as plain text, Markdown or Word.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transcriber.h"
#include "core/transcript.h"
#include "ui/analysis_status.h"
#include "ui/busy_bar.h"
#include "ui/choice_var.h"
#include "ui/dialogs.h"
#include "ui/worker.h"

class QLabel;
class QMouseEvent;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace olvadin::ui {

inline constexpr char APP_NAME[] = "Olvadin";
inline constexpr char APP_VERSION[] = "1.0.0";
inline constexpr char ACCENT[] = "#2563EB";
// The progress animation moves one step this often while a run goes on.
inline constexpr int kProgressStepMs = 10;
// The status line follows the analysis at most four times a second: faster is unreadable.
inline constexpr std::chrono::milliseconds kAnalysisStatusInterval{250};
inline constexpr char BG[] = "#F8FAFC";
inline constexpr char CARD[] = "#FFFFFF";

// Writes the Word minutes of a transcript to a path; throws on failure.
using WordWriter = std::function<void(const core::Transcript&, const std::string& path)>;

// What the window reaches outside itself. Tests replace parts; empty parts get the real ones.
struct AppServices {
    std::shared_ptr<Dialogs> dialogs;  // null: the platform's dialogs (QtDialogs)
    // Empty functions: the real engine, with a model download shown on the status line.
    core::EngineAccess engine;
    speech::StoreOptions model_store;  // where the real engine finds and fetches its models
    WordWriter write_docx;             // empty: save_docx of the Word module
};

// The status text of a completed run: the length rounded half to even, in whole seconds.
std::string done_status_text(double duration_s);

// The main window's state and handlers. Not a widget itself: it builds its controls on the
// window it is given, and the window owns them.
class OlvadinApp {
public:
    explicit OlvadinApp(QWidget* root, AppServices services = {});
    ~OlvadinApp();
    OlvadinApp(const OlvadinApp&) = delete;
    OlvadinApp& operator=(const OlvadinApp&) = delete;

    // Creates, places and binds every control; called once, by the constructor.
    void _build_ui();
    // Lets the user choose the audio file; the press event, if any, is ignored.
    void _open_file(QMouseEvent* event = nullptr);
    // Takes `path` as the chosen audio file, as a choice in the open dialog does; a file
    // dropped on the window or named on the command line comes in here.
    void choose_file(const std::string& path);
    // Starts a run on the chosen file with the selected accuracy; returns at once.
    void _start();
    // The body of a run's worker thread. It touches nothing of the window: it only posts
    // callbacks through `link`, which drops them once the window is gone; `app` is used only
    // inside those callbacks. `engine` is the window's Transcriber, or null to construct one.
    static void _run(OlvadinApp* app, std::shared_ptr<detail::RunLink> link, std::string path,
                     std::string model_size, std::shared_ptr<core::Transcriber> engine,
                     core::EngineAccess access);
    // Finishes a successful run on the UI thread; shows `result`.
    void _done();
    // Finishes a failed run on the UI thread; `msg` is shown unchanged in an error box.
    void _err(const std::string& msg);
    // The save flow shared by the three export commands; a failure of `func` propagates.
    void _save(const std::string& ext, const std::vector<FileFilter>& filetypes,
               const std::function<void(const std::string& path)>& func);
    void _exp_txt();
    void _exp_md();
    void _exp_docx();
    // The Word writer handed to the save flow; reads `result` when called.
    void save_docx(const std::string& path);

    // True from the start of a run until its outcome has been handled on the UI thread.
    bool running() const { return running_; }

    QWidget* root;                                  // the window, not owned
    std::shared_ptr<core::Transcriber> transcriber;  // built by the first successful run
    std::optional<core::Transcript> result;          // latest successful run's transcript
    std::optional<std::string> current_file;         // path of the audio file chosen last
    QLabel* file_label = nullptr;                    // the file card; a press opens the dialog
    ChoiceVar model_var{"small"};                    // accuracy: "tiny", "small" or "medium"
    QPushButton* start_btn = nullptr;
    QLabel* status = nullptr;
    BusyBar* progress = nullptr;
    QPlainTextEdit* result_text = nullptr;

private:
    // Runs one handler; a failure that leaves it is shown in an error box, so no exception
    // ever reaches Qt's event loop.
    void guarded(const std::function<void()>& handler);
    void start_progress();
    void stop_progress();
    // Adds `lines`, `count` lines of the transcript joined by line feeds, at the end of the
    // text view.
    void show_lines(const QString& lines, size_t count);

    AppServices services_;
    std::unique_ptr<PacedStatus> analysis_status_;  // the status line during the analysis
    std::unique_ptr<QObject> inbox_;  // context of connections and of workers' callbacks
    std::shared_ptr<detail::RunLink> link_;
    bool running_ = false;
    size_t lines_shown_ = 0;  // lines of this run's transcript in the text view
};

// Runs the desktop application until its window is closed. Qt's standard widgets speak
// Japanese when its translations are installed, and write dates and sizes the Japanese way.
// When a run is still going on at the end, the process ends at once with exit status 0
// instead of returning, since the worker may be inside the speech engine while static objects
// are destroyed.
void main(AppServices services = {});
// The same, with the program's command line: Qt takes its own options, and a file named
// after them (as a file manager's "open with" passes it) is taken as the chosen file.
void main(int argc, char** argv, AppServices services = {});

}  // namespace olvadin::ui
