// Choosing a file and running transcriptions: statuses, outcomes, the one engine per window.
#include <QFileInfo>
#include <QImage>

#include "platform/process.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

const std::string kDone5 = "完了 (音声長: 5秒)";

bool progress_busy(const ui::OlvadinApp& app) {
    return app.progress->running() && app.progress->step_interval_ms() == 10;
}

TEST_F(WindowTest, ChoosingAFileShowsItsNameAndEnablesStart) {
    QTest::mouseClick(app->file_label, Qt::RightButton);  // only the left button is bound
    EXPECT_TRUE(dialogs->open_calls.empty());
    choose("/rec/2024/定例.会議.mp3");
    ASSERT_EQ(dialogs->open_calls.size(), 1u);
    EXPECT_EQ(dialogs->open_calls[0].title, "音声ファイルを選択");
    ASSERT_EQ(dialogs->open_calls[0].filters.size(), 2u);
    EXPECT_EQ(ui::filter_text(dialogs->open_calls[0].filters[0]),
              "音声 (*.mp3 *.wav *.m4a *.ogg *.flac *.mp4)");
    EXPECT_EQ(ui::filter_text(dialogs->open_calls[0].filters[1]), "全て (*.*)");
    EXPECT_EQ(app->current_file, "/rec/2024/定例.会議.mp3");
    EXPECT_EQ(app->file_label->text().toStdString(), "定例.会議.mp3");
    EXPECT_EQ(app->file_label->palette().color(QPalette::WindowText), QColor(ui::ACCENT));
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_EQ(status_text(), "");
    EXPECT_TRUE(engine.loads().empty());  // choosing loads nothing
}

TEST_F(WindowTest, CancelledOpenDialogChangesNothing) {
    choose(std::nullopt);
    EXPECT_FALSE(app->current_file);
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_EQ(app->file_label->text().toStdString(),
              "音声ファイルをクリックして選択 (mp3/wav/m4a/ogg/flac)");

    choose("/rec/a.wav");
    choose(std::nullopt);
    EXPECT_EQ(dialogs->open_calls.size(), 3u);
    EXPECT_EQ(app->current_file, "/rec/a.wav");
    EXPECT_EQ(app->file_label->text().toStdString(), "a.wav");
    EXPECT_TRUE(app->start_btn->isEnabled());
}

TEST_F(WindowTest, FirstRunShowsLoadingThenAnalysingThenTheTranscript) {
    choose("/rec/a.b.c.mp3");
    engine.hold();
    TextRecorder statuses(app->status);
    press_start();
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_TRUE(progress_busy(*app));

    // Held inside transcribe: the window shows the run and stays responsive.
    ASSERT_TRUE(wait_until([&] { return status_text() == "音声解析中..."; }));
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_TRUE(progress_busy(*app));
    EXPECT_TRUE(wait_until([&] { return app->progress->steps() > 3; }));  // it moves
    EXPECT_EQ(view_text(), "");
    EXPECT_TRUE(app->result_text->isReadOnly());

    engine.release();
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_EQ(statuses.seen(), (std::vector<std::string>{"", "処理中...", "AIモデル読み込み中...",
                                                          "音声解析中...", kDone5}));
    EXPECT_EQ(view_text(), kTwoSegmentsText);
    EXPECT_TRUE(app->result_text->isReadOnly());
    EXPECT_FALSE(progress_busy(*app));
    EXPECT_TRUE(app->start_btn->isEnabled());
    ASSERT_TRUE(app->result);
    EXPECT_EQ(app->result->full_text, kTwoSegmentsText);
    EXPECT_EQ(app->result->segments.size(), 2u);
    EXPECT_TRUE(app->transcriber);
    EXPECT_EQ(engine.loads(), std::vector<std::string>{"small"});
    EXPECT_EQ(engine.transcribed(), std::vector<std::string>{"/rec/a.b.c.mp3"});
    EXPECT_TRUE(dialogs->boxes.empty());
}

TEST_F(WindowTest, LaterRunsReuseTheEngineWhateverTheSelection) {
    choose("/rec/a.mp3");
    run_to_end();
    QTest::mouseClick(child("model_medium"), Qt::LeftButton);
    choose("/rec/b.mp3");
    EXPECT_EQ(status_text(), kDone5);  // choosing keeps what the last run left
    EXPECT_EQ(view_text(), kTwoSegmentsText);

    engine.set_output({}, 2.0);
    TextRecorder statuses(app->status);
    run_to_end();
    EXPECT_EQ(statuses.seen(),
              (std::vector<std::string>{kDone5, "処理中...", "音声解析中...", "完了 (音声長: 2秒)"}));
    EXPECT_EQ(engine.loads(), std::vector<std::string>{"small"});
    EXPECT_EQ(engine.transcribed(), (std::vector<std::string>{"/rec/a.mp3", "/rec/b.mp3"}));
    // A run without segments is still done: empty view, empty transcript kept.
    EXPECT_EQ(view_text(), "");
    ASSERT_TRUE(app->result);
    EXPECT_TRUE(app->result->segments.empty());
    EXPECT_DOUBLE_EQ(app->result->duration, 2.0);
}

TEST_F(WindowTest, FailedConstructionIsRetriedWithTheThenSelectedLevel) {
    const std::string message = "モデルファイル ggml-small.bin が見つかりません (期待: Whisper の ggml 形式)";
    engine.fail_next_load(message);
    bool enabled_while_box_open = true;
    dialogs->while_box_open = [&](const FakeDialogs::Box&) {
        enabled_while_box_open = app->start_btn->isEnabled();
    };
    choose("/rec/a.mp3");
    run_to_end();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, "error");
    EXPECT_EQ(dialogs->boxes[0].title, "エラー");
    EXPECT_EQ(dialogs->boxes[0].message, message);
    EXPECT_FALSE(enabled_while_box_open);
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_EQ(status_text(), "エラー");
    EXPECT_FALSE(progress_busy(*app));
    EXPECT_FALSE(app->transcriber);
    EXPECT_FALSE(app->result);
    EXPECT_EQ(app->current_file, "/rec/a.mp3");

    QTest::mouseClick(child("model_tiny"), Qt::LeftButton);
    TextRecorder statuses(app->status);
    run_to_end();
    EXPECT_EQ(statuses.seen(), (std::vector<std::string>{"エラー", "処理中...", "AIモデル読み込み中...",
                                                          "音声解析中...", kDone5}));
    EXPECT_EQ(engine.loads(), std::vector<std::string>{"tiny"});
    EXPECT_TRUE(app->transcriber);
    EXPECT_EQ(dialogs->boxes.size(), 1u);
}

// OLVADIN_THREADS reaches the engine's load as olvadin-cli's --threads does; a value it cannot
// use fails the run with a sentence that names it, before any model is loaded.
TEST_F(WindowTest, ThreadCountComesFromTheEnvironment) {
    const std::optional<std::string> saved = platform::environment("OLVADIN_THREADS");
    choose("/rec/a.mp3");
    ASSERT_TRUE(platform::set_environment("OLVADIN_THREADS", "0"));
    run_to_end();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].message,
              "環境変数 OLVADIN_THREADS のスレッド数「0」は使えません (1 から 1024 までの整数を指定してください)。");
    EXPECT_TRUE(engine.loads().empty());
    EXPECT_FALSE(app->transcriber);

    ASSERT_TRUE(platform::set_environment("OLVADIN_THREADS", "3"));
    run_to_end();
    EXPECT_EQ(status_text(), kDone5);
    EXPECT_EQ(engine.load_threads(), std::vector<int>{3});
    platform::set_environment("OLVADIN_THREADS", saved);
}

TEST_F(WindowTest, FailedTranscriptionKeepsTheEngineAndTheLastTranscript) {
    choose("/rec/a.mp3");
    engine.fail_next_transcribe("音声ファイル /rec/a.mp3 を読めません: 音声ストリームがありません");
    run_to_end();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].message, "音声ファイル /rec/a.mp3 を読めません: 音声ストリームがありません");
    EXPECT_TRUE(app->transcriber);  // built before transcribe failed
    EXPECT_FALSE(app->result);

    TextRecorder statuses(app->status);
    run_to_end();  // no second load
    EXPECT_EQ(statuses.seen(),
              (std::vector<std::string>{"エラー", "処理中...", "音声解析中...", kDone5}));
    EXPECT_EQ(engine.loads().size(), 1u);

    // A failure without message text shows an empty message; the last transcript stays.
    engine.fail_next_transcribe("");
    run_to_end();
    ASSERT_EQ(dialogs->boxes.size(), 2u);
    EXPECT_EQ(dialogs->boxes[1].title, "エラー");
    EXPECT_EQ(dialogs->boxes[1].message, "");
    EXPECT_EQ(status_text(), "エラー");
    EXPECT_EQ(view_text(), "");
    ASSERT_TRUE(app->result);
    EXPECT_EQ(app->result->full_text, kTwoSegmentsText);
    EXPECT_TRUE(app->start_btn->isEnabled());
}

TEST_F(WindowTest, LengthIsRoundedHalfToEven) {
    const struct {
        double duration_s;
        const char* shown;
    } cases[] = {{12.5, "12"}, {13.5, "14"}, {125.6, "126"}, {0.4, "0"}, {0.5, "0"},
                 {0.0, "0"},   {5.08, "5"},   {3599.5, "3600"}};
    choose("/rec/a.mp3");
    for (const auto& c : cases) {
        engine.set_output(two_segments(), c.duration_s);
        run_to_end();
        EXPECT_EQ(status_text(), std::string("完了 (音声長: ") + c.shown + "秒)") << c.duration_s;
    }
}

TEST_F(WindowTest, FileChosenDuringARunWaitsForItsEnd) {
    choose("/rec/first.mp3");
    engine.hold();
    press_start();
    choose("/rec/second.mp3");
    EXPECT_EQ(app->file_label->text().toStdString(), "second.mp3");
    EXPECT_EQ(app->current_file, "/rec/second.mp3");
    EXPECT_FALSE(app->start_btn->isEnabled());
    press_start();  // disabled: nothing happens
    engine.release();
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_EQ(engine.transcribed(), std::vector<std::string>{"/rec/first.mp3"});
}

TEST_F(WindowTest, ClosedWindowIgnoresItsLateWorker) {
    choose("/rec/a.mp3");
    engine.hold();
    press_start();
    ASSERT_TRUE(wait_until([&] { return status_text() == "音声解析中..."; }));
    app.reset();
    root.reset();
    engine.release();
    // The worker finishes, posts into nothing and ends; nothing crashes.
    EXPECT_TRUE(wait_until([] { return ui::running_workers() == 0; }));
    QCoreApplication::processEvents();
}

TEST_F(WindowTest, WritesAPictureOfTheWindowAfterARun) {
    choose("/rec/定例.会議.mp3");
    run_to_end();
    root->resize(800, 600);
    QCoreApplication::processEvents();
    const QString path = QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-window.png");
    ASSERT_TRUE(root->grab().save(path));
    const QImage picture(path);
    EXPECT_EQ(picture.size(), QSize(800, 600));
    // The header bar is the accent colour.
    EXPECT_EQ(picture.pixelColor(400, 5), QColor(ui::ACCENT));
}

TEST(DoneStatusText, HandlesValuesNoRunShouldGive) {
    EXPECT_EQ(ui::done_status_text(-0.3), "完了 (音声長: 0秒)");
    EXPECT_EQ(ui::done_status_text(std::numeric_limits<double>::quiet_NaN()), "完了 (音声長: 0秒)");
    EXPECT_EQ(ui::done_status_text(1e7 + 0.5), "完了 (音声長: 10000000秒)");
}

}  // namespace
}  // namespace olvadin::testing
