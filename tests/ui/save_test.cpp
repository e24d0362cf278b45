// The export commands: the guard, the save dialog's settings, the writers, the confirmation
// and what a failed write shows.
#include "core/minutes.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

struct ExportCase {
    const char* button;
    const char* ext;
    const char* filter;
};

const ExportCase kExports[] = {{"export_txt", ".txt", "テキスト (*.txt)"},
                               {"export_md", ".md", "Markdown (*.md)"},
                               {"export_docx", ".docx", "Word (*.docx)"}};

class SaveTest : public WindowTest {
protected:
    void press(const char* button) { QTest::mouseClick(child(button), Qt::LeftButton); }

    // Answers the save dialog with `path`, presses the button.
    void export_to(const char* button, const std::optional<std::filesystem::path>& path) {
        dialogs->save_answers.push_back(path ? std::optional(path->string()) : std::nullopt);
        press(button);
    }

    // What each format's file holds for `t`.
    static std::string expected_content(const char* button, const core::Transcript& t) {
        const std::string name = button;
        if (name == "export_txt") return as_saved(t.full_text);
        if (name == "export_md") return as_saved(core::markdown_minutes(t));
        return "docx:" + t.full_text;  // the recording Word writer of the fixture
    }

    void expect_last_box(const char* kind, const std::string& title, const std::string& message) {
        ASSERT_FALSE(dialogs->boxes.empty());
        EXPECT_EQ(dialogs->boxes.back().kind, kind);
        EXPECT_EQ(dialogs->boxes.back().title, title);
        EXPECT_EQ(dialogs->boxes.back().message, message);
    }

    ScratchDir scratch;
};

TEST_F(SaveTest, WarnsWhenNothingHasBeenTranscribed) {
    for (const ExportCase& c : kExports) {
        dialogs->boxes.clear();
        press(c.button);
        ASSERT_EQ(dialogs->boxes.size(), 1u) << c.button;
        expect_last_box("warning", "警告", "先に文字起こしを実行してください");
    }
    // Also during a first run, which has no transcript yet.
    choose("/rec/a.mp3");
    engine.hold();
    press_start();
    press("export_md");
    expect_last_box("warning", "警告", "先に文字起こしを実行してください");
    EXPECT_TRUE(dialogs->save_calls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST_F(SaveTest, SavesEachFormatUnderTheSuggestedName) {
    choose(speech::utf8_string(scratch / "定例.会議.mp3"));
    run_to_end();
    for (const ExportCase& c : kExports) {
        const std::string name = std::string("定例.会議_議事録") + c.ext;
        export_to(c.button, scratch / name);
        ASSERT_FALSE(dialogs->save_calls.empty());
        const FakeDialogs::SaveCall& call = dialogs->save_calls.back();
        EXPECT_EQ(call.default_ext, c.ext);
        ASSERT_EQ(call.filters.size(), 1u);
        EXPECT_EQ(ui::filter_text(call.filters[0]), c.filter);
        EXPECT_EQ(call.suggested_name, name);
        EXPECT_EQ(read_file(scratch / name), expected_content(c.button, *app->result)) << c.button;
        expect_last_box("information", "完了", "保存: " + speech::utf8_string(scratch / name));
    }
    ASSERT_EQ(docx_calls.size(), 1u);
    EXPECT_EQ(docx_calls[0].path, speech::utf8_string(scratch / "定例.会議_議事録.docx"));
    EXPECT_EQ(docx_calls[0].transcript.segments.size(), 2u);
    // Exports leave the window as it was.
    EXPECT_EQ(status_text(), "完了 (音声長: 5秒)");
    EXPECT_EQ(view_text(), kTwoSegmentsText);
}

TEST_F(SaveTest, CancelledDialogWritesNothing) {
    choose("/rec/a.mp3");
    run_to_end();
    for (const ExportCase& c : kExports) export_to(c.button, std::nullopt);
    EXPECT_EQ(dialogs->save_calls.size(), 3u);
    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_TRUE(docx_calls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST_F(SaveTest, NameFollowsTheNewFileWhileContentStaysTheEarlierTranscript) {
    choose("/rec/a.mp3");
    run_to_end();
    const core::Transcript earlier = *app->result;
    choose("/rec/2024/定例.会議.mp3");
    export_to("export_md", scratch / "out.md");
    EXPECT_EQ(dialogs->save_calls.back().suggested_name, "定例.会議_議事録.md");
    EXPECT_EQ(read_file(scratch / "out.md"), as_saved(core::markdown_minutes(earlier)));
}

TEST_F(SaveTest, DuringARunAndAfterAFailureTheLastSuccessIsSaved) {
    choose("/rec/a.mp3");
    run_to_end();
    const std::string earlier = app->result->full_text;

    engine.set_output({}, 1.0);
    engine.hold();
    press_start();
    ASSERT_TRUE(wait_until([&] { return status_text() == "音声解析中..."; }));
    export_to("export_txt", scratch / "during.txt");
    EXPECT_EQ(read_file(scratch / "during.txt"), as_saved(earlier));
    EXPECT_EQ(status_text(), "音声解析中...");  // the export changes nothing on screen
    engine.release();
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));

    const std::string latest = app->result->full_text;  // the empty transcript now
    engine.fail_next_transcribe("失敗");
    run_to_end();
    export_to("export_txt", scratch / "after.txt");
    EXPECT_EQ(read_file(scratch / "after.txt"), as_saved(latest));
    EXPECT_EQ(latest, "");  // empty transcript: an empty text file, still confirmed
    expect_last_box("information", "完了", "保存: " + speech::utf8_string(scratch / "after.txt"));
}

TEST_F(SaveTest, UsesTheChosenPathUnchangedAndReplacesAnExistingFile) {
    choose("/rec/a.mp3");
    run_to_end();
    export_to("export_md", scratch / "notes.txt");
    EXPECT_EQ(read_file(scratch / "notes.txt"), as_saved(core::markdown_minutes(*app->result)));
    expect_last_box("information", "完了", "保存: " + speech::utf8_string(scratch / "notes.txt"));

    std::ofstream(scratch / "old.txt") << std::string(10000, 'x');
    export_to("export_txt", scratch / "old.txt");
    EXPECT_EQ(read_file(scratch / "old.txt"), as_saved(kTwoSegmentsText));
    expect_last_box("information", "完了", "保存: " + speech::utf8_string(scratch / "old.txt"));
}

TEST_F(SaveTest, FailedWriteShowsItsMessageAndTheWindowGoesOn) {
    choose("/rec/a.mp3");
    run_to_end();
    const auto message_of = [&](const std::filesystem::path& path) {
        try {
            core::export_txt(*app->result, speech::utf8_string(path));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no failure)");
    };
    const struct {
        const char* what;
        const char* button;
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {"missing folder", "export_txt", scratch / "missing" / "m.txt",
         message_of(scratch / "missing" / "m.txt")},
        {"path is a folder", "export_md", scratch.path(), message_of(scratch.path())},
        {"Word module missing", "export_docx", scratch / "m.docx",
         "Word 形式の書き出しモジュールが見つかりません"},
    };
    docx_failure = cases[2].message;
    for (const auto& c : cases) {
        ASSERT_NE(c.message, "(no failure)") << c.what;
        dialogs->boxes.clear();
        export_to(c.button, c.path);
        ASSERT_EQ(dialogs->boxes.size(), 1u) << c.what;
        expect_last_box("error", "エラー", c.message);
        EXPECT_EQ(status_text(), "完了 (音声長: 5秒)") << c.what;
        EXPECT_TRUE(app->start_btn->isEnabled()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "m.docx"));

    export_to("export_txt", scratch / "ok.txt");
    EXPECT_EQ(read_file(scratch / "ok.txt"), as_saved(kTwoSegmentsText));
    expect_last_box("information", "完了", "保存: " + speech::utf8_string(scratch / "ok.txt"));
}

}  // namespace
}  // namespace olvadin::testing
