#include "ui/app.h"

#include <QApplication>
#include <QColor>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "core/failure.h"
#include "core/minutes.h"
#include "core/thread_setting.h"
#include "ui/docx/word_export.h"
#include "ui/input_filters.h"
#include "ui/packing.h"
#include "ui/style.h"
#include "ui/translations.h"

namespace olvadin::ui {

std::string done_status_text(double duration_s) {
    // nearbyint follows the current rounding mode, which is to nearest with ties to even;
    // adding 0.0 turns a rounded -0 into 0.
    double rounded = std::nearbyint(duration_s) + 0.0;
    if (!std::isfinite(rounded)) rounded = 0;
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", rounded);
    return std::string("完了 (音声長: ") + digits + "秒)";
}

OlvadinApp::OlvadinApp(QWidget* root_, AppServices services)
    : root(root_),
      services_(std::move(services)),
      inbox_(std::make_unique<QObject>()),
      link_(std::make_shared<detail::RunLink>()) {
    if (!services_.dialogs) services_.dialogs = std::make_shared<QtDialogs>();
    if (!services_.write_docx)
        services_.write_docx = [](const core::Transcript& t, const std::string& path) {
            ui::save_docx(t, path);
        };
    link_->inbox = inbox_.get();

    root->setWindowTitle(QStringLiteral("%1 v%2").arg(APP_NAME, APP_VERSION));
    root->resize(800, 600);
    paint(root, BG);
    transcriber.reset();
    result.reset();
    current_file.reset();
    _build_ui();

    // A file dragged from a file manager anywhere onto the window counts as chosen.
    root->setAcceptDrops(true);
    root->installEventFilter(new FileDropFilter(inbox_.get(), [this](const std::string& path) {
        guarded([this, &path] { choose_file(path); });
    }));
}

OlvadinApp::~OlvadinApp() {
    // From here on a worker's callbacks go nowhere; those already queued die with the inbox.
    link_->close();
}

void OlvadinApp::_build_ui() {
    using Dir = Packer::Direction;
    Packer window(root, Dir::column);

    auto* header = new QFrame(root);
    header->setObjectName("header");
    paint(header, ACCENT);
    header->setFixedHeight(60);
    window.pack(header, {.side = Side::top, .fill = Fill::x});
    Packer header_row(header, Dir::row);

    auto* title = new QLabel(QString::fromUtf8(APP_NAME), header);
    title->setObjectName("title");
    title->setFont(helvetica(18, true));
    paint(title, ACCENT, "white");
    header_row.pack(title, {.side = Side::left, .left_px = 20, .right_px = 20, .top_px = 15,
                            .bottom_px = 15});

    auto* subtitle = new QLabel(QStringLiteral("| 音声データは外部に送信されません"), header);
    subtitle->setObjectName("subtitle");
    subtitle->setFont(helvetica(10));
    paint(subtitle, ACCENT, "#BFDBFE");
    header_row.pack(subtitle, {.side = Side::left, .top_px = 15, .bottom_px = 15});

    auto* content = new QFrame(root);
    content->setObjectName("content");
    paint(content, BG);
    window.pack(content, {.side = Side::top, .fill = Fill::both, .expand = true, .left_px = 20,
                          .right_px = 20, .top_px = 15, .bottom_px = 15});
    Packer column(content, Dir::column);

    QFrame* file_frame = grooved_frame(content, "file_frame");
    column.pack(file_frame, {.side = Side::top, .fill = Fill::x, .bottom_px = 10});
    Packer file_card(file_frame, Dir::column);

    file_label = new QLabel(QStringLiteral("音声ファイルをクリックして選択 (mp3/wav/m4a/ogg/flac)"),
                            file_frame);
    file_label->setObjectName("file_label");
    file_label->setFont(helvetica(12));
    paint(file_label, CARD, "#64748B");
    // Plain contents margins do not survive polishing; a style sheet's padding does.
    file_label->setStyleSheet(QStringLiteral("QLabel { padding: 30px 0px; }"));
    file_label->setAlignment(Qt::AlignCenter);
    file_label->setCursor(Qt::PointingHandCursor);
    file_card.pack(file_label, {.side = Side::top, .fill = Fill::x});
    file_label->installEventFilter(new PressFilter(inbox_.get(), [this](QMouseEvent* event) {
        guarded([this, event] { _open_file(event); });
    }));

    auto* model_frame = new QFrame(content);
    model_frame->setObjectName("model_frame");
    paint(model_frame, BG);
    column.pack(model_frame, {.side = Side::top, .fill = Fill::x, .top_px = 5, .bottom_px = 5});
    Packer model_row(model_frame, Dir::row);

    auto* caption = new QLabel(QStringLiteral("精度:"), model_frame);
    caption->setObjectName("model_caption");
    caption->setFont(helvetica(11));
    paint(caption, BG);
    model_row.pack(caption, {.side = Side::left});

    model_var.set("small");
    const struct {
        const char* text;
        const char* value;
    } levels[] = {{"高速", "tiny"}, {"バランス(推奨)", "small"}, {"高精度", "medium"}};
    for (const auto& level : levels) {
        auto* radio = new QRadioButton(QString::fromUtf8(level.text), model_frame);
        radio->setObjectName(QStringLiteral("model_%1").arg(level.value));
        radio->setFont(helvetica(11));
        paint(radio, BG);
        model_var.bind(radio, level.value);
        model_row.pack(radio, {.side = Side::left, .left_px = 8, .right_px = 8});
    }

    start_btn = flat_button(content, "文字起こし開始", helvetica(13, true), ACCENT, "white", 20, 8,
                            "#1D4ED8", "#93B4F5");
    start_btn->setObjectName("start_btn");
    start_btn->setEnabled(false);
    QObject::connect(start_btn, &QPushButton::clicked, inbox_.get(),
                     [this] { guarded([this] { _start(); }); });
    column.pack(start_btn, {.side = Side::top, .top_px = 8, .bottom_px = 8});

    status = new QLabel(content);
    status->setObjectName("status");
    status->setFont(helvetica(11));
    paint(status, BG, "#64748B");
    // An empty label would collapse; the line keeps one line's height.
    status->setMinimumHeight(QFontMetrics(status->font()).height());
    analysis_status_ = std::make_unique<PacedStatus>(status, kAnalysisStatusInterval);
    column.pack(status, {.side = Side::top});

    progress = new BusyBar(content);
    progress->setObjectName("progress");
    progress->setOrientation(Qt::Horizontal);
    progress->setTextVisible(false);
    progress->setFixedWidth(400);
    stop_progress();
    column.pack(progress, {.side = Side::top, .top_px = 3, .bottom_px = 3});

    QFrame* result_frame = grooved_frame(content, "result_frame");
    column.pack(result_frame, {.side = Side::top, .fill = Fill::both, .expand = true, .top_px = 8,
                               .bottom_px = 8});
    Packer card(result_frame, Dir::column);

    auto* btn_bar = new QFrame(result_frame);
    btn_bar->setObjectName("btn_bar");
    paint(btn_bar, "#F1F5F9");
    card.pack(btn_bar, {.side = Side::top, .fill = Fill::x});
    Packer bar(btn_bar, Dir::row);

    auto* result_title = new QLabel(QStringLiteral("文字起こし結果"), btn_bar);
    result_title->setObjectName("result_title");
    result_title->setFont(helvetica(11, true));
    paint(result_title, "#F1F5F9");
    result_title->setStyleSheet(QStringLiteral("QLabel { padding: 5px 10px; }"));
    bar.pack(result_title, {.side = Side::left});

    const struct {
        const char* text;
        const char* name;
        void (OlvadinApp::*handler)();
    } exports[] = {{"TXT", "export_txt", &OlvadinApp::_exp_txt},
                   {"Markdown", "export_md", &OlvadinApp::_exp_md},
                   {"Word", "export_docx", &OlvadinApp::_exp_docx}};
    for (const auto& e : exports) {
        QPushButton* button =
            flat_button(btn_bar, e.text, helvetica(10), "#E2E8F0", nullptr, 8, 2, "#CBD5E1", nullptr);
        button->setObjectName(e.name);
        QObject::connect(button, &QPushButton::clicked, inbox_.get(),
                         [this, handler = e.handler] { guarded([this, handler] { (this->*handler)(); }); });
        bar.pack(button, {.side = Side::right, .left_px = 2, .right_px = 2, .top_px = 3,
                          .bottom_px = 3});
    }

    // The view's own vertical scrollbar sits at its right edge and follows every change of
    // the visible part; it is always shown, like a scrollbar placed beside the view.
    result_text = new QPlainTextEdit(result_frame);
    result_text->setObjectName("result_text");
    // One family for every line, whatever its text begins with.
    result_text->setFont(helvetica_for_japanese(11));
    result_text->setFrameShape(QFrame::NoFrame);
    result_text->document()->setDocumentMargin(10);
    QPalette text_palette = result_text->palette();
    text_palette.setColor(QPalette::Base, QColor(CARD));
    text_palette.setColor(QPalette::Text, QColor("#1E293B"));
    result_text->setPalette(text_palette);
    result_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    result_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    result_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    result_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    result_text->setReadOnly(true);
    // The view only ever grows at its end or is cleared; a history of undo steps would keep
    // every line twice.
    result_text->setUndoRedoEnabled(false);
    // Drops on the view go to the window: it shows a transcript, it takes no dropped text.
    result_text->setAcceptDrops(false);
    result_text->viewport()->setAcceptDrops(false);
    card.pack(result_text, {.side = Side::top, .fill = Fill::both, .expand = true});
}

void OlvadinApp::_open_file(QMouseEvent*) {
    const std::optional<std::string> path = services_.dialogs->open_file(
        root, "音声ファイルを選択",
        {{"音声", "*.mp3 *.wav *.m4a *.ogg *.flac *.mp4"}, {"全て", "*.*"}});
    if (!path) return;
    choose_file(*path);
}

void OlvadinApp::choose_file(const std::string& path) {
    current_file = path;
    file_label->setText(qs(core::final_component(path)));
    set_text_colour(file_label, ACCENT);
    // Two runs must never share the engine: a file chosen during a run waits for its end.
    start_btn->setEnabled(!running_);
}

void OlvadinApp::_start() {
    if (!current_file || running_) return;
    running_ = true;
    start_btn->setEnabled(false);
    start_progress();
    status->setText(QStringLiteral("処理中..."));
    result_text->setReadOnly(false);
    result_text->clear();
    result_text->setReadOnly(true);
    lines_shown_ = 0;

    core::EngineAccess access = services_.engine;
    if (!access.cuda_available || !access.load_model) {
        // Why a damaged model file is set aside and fetched again is told in a box; the run
        // goes on meanwhile.
        speech::StoreOptions store = services_.model_store;
        store.notice = [link = link_, app = this, also = store.notice](const std::string& text) {
            if (also) also(text);
            link->post([app, text] {
                app->guarded([app, &text] { app->services_.dialogs->warning(app->root, "AIモデル", text); });
            });
        };
        // A first run may download the model for minutes; the status line shows how far.
        access = core::default_engine_access(
            posted_download_status(link_,
                                   [app = this](const std::string& text) {
                                       app->guarded([app, &text] { app->status->setText(qs(text)); });
                                   }),
            std::move(store));
    }
    try {
        start_worker([app = this, link = link_, path = *current_file, model = model_var.get(),
                      engine = transcriber, access = std::move(access)]() mutable {
            _run(app, std::move(link), std::move(path), std::move(model), std::move(engine),
                 std::move(access));
        });
    } catch (const std::system_error& e) {
        _err(e.what());
    }
}

void OlvadinApp::_run(OlvadinApp* app, std::shared_ptr<detail::RunLink> link, std::string path,
                      std::string model_size, std::shared_ptr<core::Transcriber> engine,
                      core::EngineAccess access) {
    try {
        if (!engine) {
            link->post([app] {
                app->guarded([app] { app->status->setText(QStringLiteral("AIモデル読み込み中...")); });
            });
            // OLVADIN_THREADS is the window's --threads; a value it cannot use fails the run.
            engine = std::make_shared<core::Transcriber>(model_size, "auto", "auto", access,
                                                         core::threads_from_environment());
            // The window keeps the engine even if transcribe fails below.
            link->post([app, engine] {
                app->guarded([app, engine] {
                    app->transcriber = engine;
                    app->status->setText(QStringLiteral("音声解析中..."));
                });
            });
        } else {
            link->post([app] {
                app->guarded([app] { app->status->setText(QStringLiteral("音声解析中...")); });
            });
        }
        // The status line follows the engine through the recording. The last report comes
        // with the end of the pass, which the completion right behind it announces anyway.
        const core::TranscribeProgress progress =
            [app, link, tracker = AnalysisProgress()](double processed_s, double total_s,
                                                        bool done) mutable {
                if (done) return;
                std::optional<std::string> text =
                    tracker.update(processed_s, total_s, AnalysisProgress::Clock::now());
                if (!text) return;
                link->post([app, text = qs(*text)] {
                    app->guarded([app, &text] { app->analysis_status_->show(text); });
                });
            };
        // The status line shows a resumed run picking up where it stopped (the first progress
        // report); trouble with the journal is told in a box while the run goes on.
        const core::JournalListener journal = [app, link](const core::JournalNotice& notice) {
            if (notice.kind != core::JournalNotice::Kind::problem) return;
            link->post([app, text = notice.text] {
                app->guarded([app, &text] { app->services_.dialogs->warning(app->root, "途中経過", text); });
            });
        };
        // The text view grows as the windows are decoded. One callback per window, however
        // many segments it gave (a resumed run's whole journal comes at once), so that a burst
        // of segments costs the event loop one insertion.
        const core::TranscribeSegments lines = [app, link](std::span<const core::Segment> added) {
            std::string text;
            for (const core::Segment& segment : added) {
                if (!text.empty()) text += '\n';
                text += core::full_text_line(segment);
            }
            link->post([app, text = qs(text), count = added.size()] {
                app->guarded([app, &text, count] { app->show_lines(text, count); });
            });
        };
        auto transcript = std::make_shared<core::Transcript>(
            engine->transcribe(path, "ja", progress, nullptr, journal, {}, lines));
        link->post([app, transcript] {
            app->guarded([app, transcript] {
                app->result = std::move(*transcript);
                app->_done();
            });
        });
    } catch (...) {
        std::string msg = core::current_error_message();
        link->post([app, msg] { app->guarded([app, msg] { app->_err(msg); }); });
    }
}

void OlvadinApp::_done() {
    stop_progress();
    analysis_status_->cancel();
    status->setText(qs(done_status_text(result->duration)));
    // The lines shown during the run are the transcript's first ones; whatever did not come
    // that way goes in now, so that the view holds exactly full_text.
    std::string rest;
    for (size_t i = lines_shown_; i < result->segments.size(); ++i) {
        if (i > lines_shown_) rest += '\n';
        rest += core::full_text_line(result->segments[i]);
    }
    if (!rest.empty()) show_lines(qs(rest), result->segments.size() - lines_shown_);
    running_ = false;
    start_btn->setEnabled(true);
}

void OlvadinApp::_err(const std::string& msg) {
    stop_progress();
    analysis_status_->cancel();
    status->setText(QStringLiteral("エラー"));
    services_.dialogs->error(root, "エラー", msg);
    running_ = false;
    start_btn->setEnabled(true);
}

void OlvadinApp::_save(const std::string& ext, const std::vector<FileFilter>& filetypes,
                       const std::function<void(const std::string& path)>& func) {
    if (!result) {
        services_.dialogs->warning(root, "警告", "先に文字起こしを実行してください");
        return;
    }
    // Read now: after another file was chosen the name follows that file.
    const std::string suggested = core::minutes_file_name(current_file.value_or(""), ext);
    const std::optional<std::string> path =
        services_.dialogs->save_file(root, ext, filetypes, suggested);
    if (!path) return;
    func(*path);
    services_.dialogs->information(root, "完了", "保存: " + *path);
}

// The writers look up `transcriber` and `result` when called, after the dialog has closed.
// A transcript exists only after a run whose engine the window already holds.
void OlvadinApp::_exp_txt() {
    _save(".txt", {{"テキスト", "*.txt"}},
          [this](const std::string& path) { transcriber->export_txt(*result, path); });
}

void OlvadinApp::_exp_md() {
    _save(".md", {{"Markdown", "*.md"}},
          [this](const std::string& path) { transcriber->export_markdown(*result, path); });
}

void OlvadinApp::_exp_docx() {
    _save(".docx", {{"Word", "*.docx"}}, [this](const std::string& path) { save_docx(path); });
}

void OlvadinApp::save_docx(const std::string& path) { services_.write_docx(*result, path); }

void OlvadinApp::guarded(const std::function<void()>& handler) {
    std::string message;
    try {
        handler();
        return;
    } catch (...) {
        message = core::current_error_message();
    }
    try {
        services_.dialogs->error(root, "エラー", message);
    } catch (const std::exception& e) {
        // Not even the box could be shown; the message must not vanish.
        std::fprintf(stderr, "olvadin: %s (%s)\n", message.c_str(), e.what());
    }
}

void OlvadinApp::start_progress() { progress->start(kProgressStepMs); }

void OlvadinApp::stop_progress() { progress->stop(); }

void OlvadinApp::show_lines(const QString& lines, size_t count) {
    // A line of its own unless the view is empty. The view follows the newest line only while
    // the last one is in sight: whoever scrolled up to read keeps their place.
    result_text->appendPlainText(lines);
    lines_shown_ += count;
}

void main(AppServices services) {
    static int argc = 1;
    static char program[] = "olvadin";
    static char* argv[] = {program, nullptr};
    main(argc, argv, std::move(services));
}

void main(int argc, char** argv, AppServices services) {
    // Qt keeps argc and argv for the whole run and removes the options it knows from them.
    static int qt_argc;
    qt_argc = argc;
    std::unique_ptr<QApplication> application;
    if (!QApplication::instance()) application = std::make_unique<QApplication>(qt_argc, argv);
    use_japanese_locale();
    install_qt_translations(*QApplication::instance());
    install_own_translations(*QApplication::instance());

    QWidget window;
    OlvadinApp app(&window, std::move(services));
    // "Open with" passes one file; it is chosen as if picked in the open dialog.
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() > 1) app.choose_file(QFileInfo(arguments[1]).absoluteFilePath().toStdString());
    window.show();
    QApplication::exec();
    if (running_workers() > 0) {
        // The abandoned worker may be deep inside the engine; destroying the window, the
        // engine or static objects under it would crash. End here, without waiting.
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

}  // namespace olvadin::ui
