// The window end to end with the real speech engine, on a random-weight model placed in a
// scratch cache folder. The text is meaningless; the flow and the files are what count.
#include <cstdlib>

#include "core/minutes.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

TEST(WindowEndToEnd, TranscribesSavesAndReportsAnUndecodableFile) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir cache;
    const std::filesystem::path models = cache / "olvadin" / "models";
    std::filesystem::create_directories(models);
    copy_fixture("whisper/micro-f16.bin", models, "ggml-small.bin");
    copy_fixture("whisper/micro-f16.bin", models, "ggml-tiny.bin");
    copy_fixture("engine-facts/silero_vad_v6.2.1.jit", models);
    ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.path().c_str(), 1), 0);

    ScratchDir out;
    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;  // the real engine
    ui::OlvadinApp app(&root, services);
    root.show();

    dialogs->open_answers.push_back(fixture("audio/a.b.c.mp3").string());
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 300000));
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes[0].message;
    EXPECT_EQ(app.status->text().toStdString(), "完了 (音声長: 5秒)");
    ASSERT_TRUE(app.result);
    EXPECT_EQ(app.result_text->toPlainText().toStdString(), app.result->full_text);
    EXPECT_EQ(app.result->language, "ja");

    dialogs->save_answers.push_back((out / "a.b.c_議事録.md").string());
    QTest::mouseClick(root.findChild<QPushButton*>("export_md"), Qt::LeftButton);
    EXPECT_EQ(dialogs->save_calls.back().suggested_name, "a.b.c_議事録.md");
    EXPECT_EQ(read_file(out / "a.b.c_議事録.md"), core::markdown_minutes(*app.result));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].title, "完了");
    EXPECT_EQ(dialogs->boxes[0].message, "保存: " + (out / "a.b.c_議事録.md").string());
    dialogs->boxes.clear();

    // A file the engine cannot decode ends in an error box; the transcript stays.
    const core::Transcript earlier = *app.result;
    dialogs->open_answers.push_back(fixture("audio/not-audio.mp3").string());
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

}  // namespace
}  // namespace olvadin::testing
