// Loading the Word writer module: only on the first export, once, and with a clear error
// when it is missing or broken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "docx_reader.h"
#include "fixtures.h"
#include "ui/docx/word_export.h"

namespace olvadin::ui {
namespace {

using ::olvadin::testing::read_document_xml;
using ::olvadin::testing::read_paragraphs;
using ::olvadin::testing::ScratchDir;
using ::testing::HasSubstr;

// The shortest transcript the tests save: with its single segment the written document holds two
// paragraphs, the count checked after the second save.
core::Transcript one_segment() {
    core::Transcript t;
    t.segments.push_back(core::Segment{"0:00:00", "0:00:02", 0, 2, "こんにちは"});
    return t;
}

// Uses a module of its own rather than the program-wide one, so the unloaded state at the start
// does not depend on which tests ran before.
TEST(WordModule, LoadsOnTheFirstSaveAndStaysLoaded) {
    WordModule module;
    EXPECT_FALSE(module.is_loaded());
    EXPECT_EQ(module.loaded_path(), "");

    ScratchDir dir;
    save_docx(one_segment(), (dir / "a.docx").string(), module);
    EXPECT_TRUE(module.is_loaded());
    // Expects the last of the default paths to be the one that loads.
    EXPECT_EQ(module.loaded_path(), WordModule::default_module_paths().back());
    // Once loaded, the search paths are fixed: a change throws, and the save after it still works
    // with the module already in place.
    EXPECT_THROW(module.set_module_paths({"/elsewhere"}), std::logic_error);

    save_docx(one_segment(), (dir / "b.docx").string(), module);
    EXPECT_TRUE(module.is_loaded());
    EXPECT_EQ(read_paragraphs(read_document_xml(dir / "b.docx")).size(), 2u);
}

// The program-wide loader may already be loaded by an earlier test in the same process, so only
// its state after the save is checked.
TEST(WordModule, ProgramWideLoaderIsTheOneSaveDocxUses) {
    ScratchDir dir;
    save_docx(one_segment(), (dir / "a.docx").string());
    EXPECT_TRUE(word_module().is_loaded());
    EXPECT_EQ(&word_module(), &word_module());
}

TEST(WordModule, MissingOrBrokenModuleFailsBeforeAnythingIsWritten) {
    ScratchDir dir;
    const std::string missing = (dir / "nowhere" / "libolvadin_docx.so").string();
    const std::string garbage = (dir / "libolvadin_docx.so").string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // case tries to load the file.
    std::ofstream(garbage) << "not a shared library";
    const struct {
        const char* name;
        std::vector<std::string> paths;
        std::string message_start;  // the message begins with this
        std::string reason;         // and holds this
    } cases[] = {
        {"missing", {missing}, "Word 出力モジュールを読み込めません: ",
         "見つかりません。探した場所: " + missing},
        {"no paths", {}, "Word 出力モジュールを読み込めません: ", "探した場所: なし"},
        {"not a library", {garbage}, "Word 出力モジュールを読み込めません: " + garbage + " (",
         ""},
        {"no entry", {OLVADIN_STUB_NO_ENTRY},
         "Word 出力モジュールを読み込めません: " OLVADIN_STUB_NO_ENTRY " (",
         "入口 olvadin_docx_api がありません"},
        {"other version", {OLVADIN_STUB_WRONG_VERSION},
         "Word 出力モジュールを読み込めません: " OLVADIN_STUB_WRONG_VERSION " (",
         "版が合いません (必要な版: 1)"},
    };
    // All cases share this target, so a document left by one would also fail the check in those
    // after it.
    const std::string target = (dir / "minutes.docx").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case keeps one failed load from affecting the next.
        WordModule module(c.paths);
        try {
            save_docx(one_segment(), target, module);
            // Reached only if the save did not throw; the failure is non-fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const WordExportError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
        EXPECT_FALSE(module.is_loaded());
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST(WordModule, SearchGoesOnPastMissingFilesAndRetriesAfterAFailure) {
    ScratchDir dir;
    const std::string real = WordModule::default_module_paths().back();
    WordModule module({(dir / "absent.so").string()});
    // A failed load leaves the module unloaded, which is why the paths may still be replaced
    // below, unlike after a success.
    EXPECT_THROW(module.load(), WordExportError);

    module.set_module_paths({(dir / "absent.so").string(), real});
    save_docx(one_segment(), (dir / "a.docx").string(), module);
    EXPECT_TRUE(module.is_loaded());
    EXPECT_EQ(module.loaded_path(), real);
}

}  // namespace
}  // namespace olvadin::ui
