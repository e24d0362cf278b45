// The window end to end with the real speech engine, on a random-weight model placed in a
// scratch cache folder. The text is meaningless; the flow and the files are what count.
#include <algorithm>

#include "core/minutes.h"
#include "docx/docx_reader.h"
#include "platform/process.h"
#include "real_models.h"
#include "speech/engine/engine.h"
#include "speech/text/utf8.h"
#include "ui/docx/word_export.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

// The variable that names the user's cache folder, where the window finds its models.
#ifdef _WIN32
constexpr const char* kCacheVariable = "LOCALAPPDATA";
#else
constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
#endif

void use_cache_folder(const std::filesystem::path& folder) {
    ASSERT_TRUE(platform::set_environment(kCacheVariable, speech::utf8_string(folder)));
}

TEST(WindowEndToEnd, TranscribesSavesAndReportsAnUndecodableFile) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir cache;
    const std::filesystem::path models = cache / "olvadin" / "models";
    std::filesystem::create_directories(models);
    copy_fixture("whisper/micro-f16.bin", models, "ggml-small.bin");
    copy_fixture("whisper/micro-f16.bin", models, "ggml-tiny.bin");
    use_cache_folder(cache.path());

    ScratchDir out;
    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;  // the real engine
    ui::OlvadinApp app(&root, services);
    root.show();

    dialogs->open_answers.push_back(speech::utf8_string(fixture("audio/a.b.c.mp3")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 300000));
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes[0].message;
    EXPECT_EQ(app.status->text().toStdString(), "完了 (音声長: 5秒)");
    ASSERT_TRUE(app.result);
    EXPECT_EQ(app.result_text->toPlainText().toStdString(), app.result->full_text);
    EXPECT_EQ(app.result->language, "ja");

    dialogs->save_answers.push_back(speech::utf8_string(out / "a.b.c_議事録.md"));
    QTest::mouseClick(root.findChild<QPushButton*>("export_md"), Qt::LeftButton);
    EXPECT_EQ(dialogs->save_calls.back().suggested_name, "a.b.c_議事録.md");
    EXPECT_EQ(read_file(out / "a.b.c_議事録.md"), as_saved(core::markdown_minutes(*app.result)));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].title, "完了");
    EXPECT_EQ(dialogs->boxes[0].message, "保存: " + speech::utf8_string(out / "a.b.c_議事録.md"));
    dialogs->boxes.clear();

    // A file the engine cannot decode ends in an error box; the transcript stays.
    const core::Transcript earlier = *app.result;
    dialogs->open_answers.push_back(speech::utf8_string(fixture("audio/not-audio.mp3")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 300000));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].title, "エラー");
    EXPECT_NE(dialogs->boxes[0].message.find("not-audio.mp3"), std::string::npos)
        << dialogs->boxes[0].message;
    EXPECT_EQ(app.status->text().toStdString(), "エラー");
    EXPECT_EQ(app.result->full_text, earlier.full_text);
}

// The window on real speech as a user's first run finds it: an empty model folder, the default
// level, the publisher's small model downloaded by the window itself (the status line shows it),
// then the meeting transcribed; pictures mid-run and at the end, with real Japanese lines.
TEST(WindowEndToEnd, DownloadsTheReleasedModelAndTranscribesTheMeeting) {
    OLVADIN_REQUIRE_FIXTURES();
#ifdef OLVADIN_NO_SMALL_MODEL_RUN
    GTEST_SKIP() << "the released small model's run is left out of the sanitizer build (minutes there)";
#endif
    if (!huggingface_reachable()) GTEST_SKIP() << "huggingface.co cannot be reached: the window cannot download its model";
    ScratchDir cache;
    use_cache_folder(cache.path());

    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    root.resize(800, 600);
    ui::AppServices services;
    services.dialogs = dialogs;
    ui::OlvadinApp app(&root, services);
    root.show();
    ASSERT_EQ(app.model_var.get(), "small");
    dialogs->open_answers.push_back(speech::utf8_string(fixture("speech-ja/meeting-ojt.flac")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    TextRecorder statuses(app.status);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    bool pictured = false;
    ASSERT_TRUE(wait_until([&] {
        if (!pictured && app.running() && app.result_text->document()->blockCount() >= 8) {
            pictured = root.grab().save(QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-real-transcribing.png"));
        }
        return !app.running();
    }, 800000));
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes[0].message;
    EXPECT_TRUE(pictured);
    const std::vector<std::string> seen = statuses.seen();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
        return s.rfind("AIモデル読み込み中... ", 0) == 0 && s.find('%') != std::string::npos;
    })) << "the download's progress was not shown";
    EXPECT_TRUE(std::filesystem::is_regular_file(cache / "olvadin" / "models" / "openai-whisper-small" / "model.safetensors"));
    EXPECT_EQ(app.status->text().toStdString(), "完了 (音声長: 186秒)");
    ASSERT_TRUE(app.result);
    EXPECT_NE(app.result->full_text.find("よろしくお願いします"), std::string::npos) << app.result->full_text;
    EXPECT_NE(app.result->full_text.find("顧客管理システム"), std::string::npos) << app.result->full_text;
    EXPECT_EQ(app.result_text->toPlainText().toStdString(), app.result->full_text);
    EXPECT_TRUE(root.grab().save(QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-real-window.png")));
}

// A run of the same file and settings that died after its first window (its journal on disk,
// as a killed process leaves it) is taken up by the window: the status line starts past the
// beginning, the interrupted run's lines show while the rest is decoded, and the transcript
// and every export equal those of a run from the start.
TEST(WindowEndToEnd, TakesUpAnInterruptedRun) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir cache;
    const std::filesystem::path models = cache / "olvadin" / "models";
    std::filesystem::create_directories(models);
    copy_fixture("whisper/micro-f16.bin", models, "ggml-small.bin");
    use_cache_folder(cache.path());
    const std::filesystem::path journal = cache / "olvadin" / "journal";
    const std::string audio = speech::utf8_string(fixture("whisper/speech-40s.wav"));
    {
        // The window's settings: the CPU with int8, beam 5, word timestamps, the voice filter.
        auto model = speech::WhisperModel::load(speech::utf8_string(models / "ggml-small.bin"), "cpu", "int8");
        speech::TranscribeOptions o;
        o.journal_folder = journal;
        auto interrupted = model->transcribe(audio, o);
        ASSERT_TRUE(interrupted->next());
        ASSERT_EQ(interrupted->timings().windows, 1);
    }
    ASSERT_EQ(sorted_file_names(journal).size(), 2u) << "the journal and the model's checksum";

    ScratchDir out;
    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;
    // The real Word writer, from the build tree.
    auto word = std::make_shared<ui::WordModule>(std::vector<std::string>{OLVADIN_DOCX_MODULE});
    services.write_docx = [word](const core::Transcript& t, const std::string& path) {
        ui::save_docx(t, path, *word);
    };
    ui::OlvadinApp app(&root, services);
    root.show();
    dialogs->open_answers.push_back(audio);
    QTest::mouseClick(app.file_label, Qt::LeftButton);

    const auto run_and_save = [&](const std::string& name, std::string& first_analysing,
                                  std::string& first_lines) {
        QTest::mouseClick(app.start_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] {
            const std::string text = app.status->text().toStdString();
            if (first_analysing.empty() && text.rfind("音声解析中... ", 0) == 0 && text.find('%') != std::string::npos)
                first_analysing = text;
            if (first_lines.empty() && app.running()) first_lines = app.result_text->toPlainText().toStdString();
            return !app.running();
        }, 300000));
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes[0].message;
        for (const char* button : {"export_txt", "export_md", "export_docx"}) {
            const std::string ext = std::string(button) == "export_txt" ? ".txt"
                                    : std::string(button) == "export_md" ? ".md" : ".docx";
            dialogs->save_answers.push_back(speech::utf8_string(out / (name + ext)));
            QTest::mouseClick(root.findChild<QPushButton*>(button), Qt::LeftButton);
            ASSERT_EQ(dialogs->boxes.size(), 1u);
            EXPECT_EQ(dialogs->boxes[0].title, "完了") << dialogs->boxes[0].message;
            dialogs->boxes.clear();
        }
    };
    std::string resumed_status, fresh_status, resumed_lines, fresh_lines;
    run_and_save("resumed", resumed_status, resumed_lines);
    const core::Transcript resumed = *app.result;
    EXPECT_EQ(sorted_file_names(journal).size(), 1u) << "only the model's checksum is left";
    run_and_save("fresh", fresh_status, fresh_lines);

    EXPECT_EQ(resumed_status.rfind("音声解析中... 0%", 0), std::string::npos) << resumed_status;
    EXPECT_EQ(fresh_status.rfind("音声解析中... 0%", 0), 0u) << fresh_status;
    EXPECT_EQ(resumed.full_text, app.result->full_text);
    EXPECT_FALSE(resumed_lines.empty());
    EXPECT_TRUE(resumed.full_text.starts_with(resumed_lines)) << resumed_lines;
    ASSERT_EQ(resumed.segments.size(), app.result->segments.size());
    for (size_t i = 0; i < resumed.segments.size(); ++i) {
        EXPECT_EQ(resumed.segments[i].start_sec, app.result->segments[i].start_sec);
        EXPECT_EQ(resumed.segments[i].end_sec, app.result->segments[i].end_sec);
    }
    EXPECT_EQ(read_file(out / "resumed.txt"), read_file(out / "fresh.txt"));
    EXPECT_EQ(read_file(out / "resumed.md"), read_file(out / "fresh.md"));
    // Every part of the Word package; the zip's own time stamps are those of the saving.
    EXPECT_EQ(read_zip(out / "resumed.docx"), read_zip(out / "fresh.docx"));
}

}  // namespace
}  // namespace olvadin::testing
