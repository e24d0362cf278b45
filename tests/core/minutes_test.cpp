#include "core/minutes.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "speech/text/utf8.h"

namespace olvadin::core {
namespace {

namespace fs = std::filesystem;
using olvadin::testing::native_lines;
using olvadin::testing::read_file;

class MinutesFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("olvadin-minutes-" + std::to_string(platform::process_id()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    // As the callers give paths: UTF-8.
    std::string path(const std::string& name) const { return speech::utf8_string(dir_ / name); }
    fs::path dir_;
};

Transcript two_segments() {
    Transcript t;
    t.segments = {make_segment(0.0, 3.0, "おはようございます。"),
                  make_segment(7.4, 9.0, "始めましょう。")};
    t.full_text = build_full_text(t.segments);
    return t;
}

TEST_F(MinutesFiles, MarkdownMatchesTheWorkedExample) {
    export_markdown(Transcript{}, path("empty.md"), LineEnding::lf);
    EXPECT_EQ(read_file(path("empty.md")), "# \xe8\xad\xb0\xe4\xba\x8b\xe9\x8c\xb2\n");
    EXPECT_EQ(read_file(path("empty.md")).size(), 12u);

    export_markdown(Transcript{}, path("crlf.md"), LineEnding::crlf);
    EXPECT_EQ(read_file(path("crlf.md")), "# 議事録\r\n");
    EXPECT_EQ(read_file(path("crlf.md")).size(), 13u);

    export_markdown(two_segments(), path("two.md"));
    EXPECT_EQ(read_file(path("two.md")),
              native_lines("# 議事録\n\n**[0:00:00]** おはようございます。\n\n**[0:00:07]** 始めましょう。\n"));
    export_markdown(two_segments(), path("two-crlf.md"), LineEnding::crlf);
    EXPECT_EQ(read_file(path("two-crlf.md")),
              "# 議事録\r\n\r\n**[0:00:00]** おはようございます。\r\n\r\n**[0:00:07]** "
              "始めましょう。\r\n");
}

TEST_F(MinutesFiles, MarkdownIsNotEscaped) {
    Transcript t;
    t.segments = {make_segment(1.0, 2.0, "*強調* # 見出し <b>")};
    export_markdown(t, path("raw.md"));
    EXPECT_EQ(read_file(path("raw.md")), native_lines("# 議事録\n\n**[0:00:01]** *強調* # 見出し <b>\n"));
}

TEST_F(MinutesFiles, TxtIsTheFullTextUnchanged) {
    export_txt(Transcript{}, path("empty.txt"));
    EXPECT_EQ(read_file(path("empty.txt")), "");

    Transcript one;
    one.segments = {make_segment(12.7, 14.0, " 始めます。")};
    one.full_text = build_full_text(one.segments);
    export_txt(one, path("one.txt"));
    EXPECT_EQ(read_file(path("one.txt")), "[0:00:12] 始めます。");

    export_txt(two_segments(), path("two.txt"), LineEnding::crlf);
    EXPECT_EQ(read_file(path("two.txt")),
              "[0:00:00] おはようございます。\r\n[0:00:07] 始めましょう。");
}

TEST_F(MinutesFiles, ExistingFileIsReplacedWhole) {
    std::ofstream(dir_ / "old.txt") << std::string(5000, 'x');
    export_txt(two_segments(), path("old.txt"));
    EXPECT_EQ(read_file(path("old.txt")),
              native_lines("[0:00:00] おはようございます。\n[0:00:07] 始めましょう。"));
}

// Whether this process may write `file` whatever its permissions say: root may, and on Windows
// a folder's read-only attribute does not stop new files in it.
bool writes_anyway(const fs::path& file) {
    const bool existed = fs::exists(file);
    const bool opened = static_cast<bool>(std::ofstream(file, std::ios::app));
    if (opened && !existed) fs::remove(file);
    return opened;
}

TEST_F(MinutesFiles, FailuresNameThePathAndTheReason) {
    fs::create_directories(dir_ / "folder");
    fs::create_directories(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    std::ofstream(dir_ / "read-only.md") << "kept";
    fs::permissions(dir_ / "read-only.md", fs::perms::owner_read);
    struct Case {
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases = {{path("missing/a.md"), "No such file or directory"},
                               {path("folder"), "Is a directory"}};
    // Permissions only refuse what the system enforces for this user.
    if (!writes_anyway(dir_ / "locked" / "probe.md"))
        cases.push_back({path("locked/a.md"), "Permission denied"});
    else
        std::printf("note: this user writes into a read-only folder anyway; that case is left out\n");
    if (!writes_anyway(dir_ / "read-only.md"))
        cases.push_back({path("read-only.md"), "Permission denied"});
    else
        std::printf("note: this user writes a read-only file anyway; that case is left out\n");
    for (const auto& c : cases) {
        try {
            export_markdown(two_segments(), c.path);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const ExportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing")) << "the folder must not be created";
    EXPECT_EQ(read_file(dir_ / "read-only.md"), "kept");
    // Windows removes no read-only file.
    fs::permissions(dir_ / "read-only.md", fs::perms::owner_write, fs::perm_options::add);
}

TEST(MinutesName, StemRules) {
    const struct {
        const char* path;
        PathFlavor flavor;
        const char* stem;
    } cases[] = {
        {"a.b.c.mp3", PathFlavor::posix, "a.b.c"},
        {"meeting", PathFlavor::posix, "meeting"},
        {".hidden", PathFlavor::posix, ".hidden"},
        {"..x", PathFlavor::posix, "..x"},
        {"meeting.", PathFlavor::posix, "meeting"},
        {"定例.会議.mp3", PathFlavor::posix, "定例.会議"},
        {"/home/u/rec/定例.会議.mp3", PathFlavor::posix, "定例.会議"},
        {"rec/sub.dir/talk", PathFlavor::posix, "talk"},
        {"C:\\rec\\定例会議.m4a", PathFlavor::windows, "定例会議"},
        {"C:/rec\\mixed/定例会議.m4a", PathFlavor::windows, "定例会議"},
        {"C:\\rec\\定例会議.m4a", PathFlavor::posix, "C:\\rec\\定例会議"},
        {"D:talk.wav", PathFlavor::windows, "talk"},
    };
    for (const auto& c : cases) EXPECT_EQ(minutes_stem(c.path, c.flavor), c.stem) << c.path;
    EXPECT_EQ(minutes_file_name("/x/定例.会議.mp3", ".md", PathFlavor::posix),
              "定例.会議_議事録.md");
}

}  // namespace
}  // namespace olvadin::core
