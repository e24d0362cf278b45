// The Word minutes as written to disk: package parts, paragraphs and runs, text cleaning,
// replacing files and failing to save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "docx_reader.h"
#include "fixtures.h"
#include "ui/docx/word_export.h"

namespace olvadin::ui {
namespace {

using ::olvadin::testing::DocxParagraph;
using ::olvadin::testing::DocxRun;
using ::olvadin::testing::folder_listing;
using ::olvadin::testing::read_document_xml;
using ::olvadin::testing::read_paragraphs;
using ::olvadin::testing::read_zip;
using ::olvadin::testing::ScratchDir;
using ::olvadin::testing::xml_problem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

core::Segment segment(std::string start, std::string text) {
    core::Segment s;
    s.start = std::move(start);
    s.text = std::move(text);
    return s;
}

core::Transcript transcript(std::vector<core::Segment> segments) {
    core::Transcript t;
    t.segments = std::move(segments);
    return t;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Binary mode keeps the bytes as given on every system. The temporary stream closes the file
// before the function returns.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Two segments must give three paragraphs: the title, then one per segment, each made of a bold
// coloured stamp run and a plain text run.
TEST(WordExport, WritesTitleThenOneParagraphPerSegment) {
    ScratchDir dir;
    const auto file = dir / "minutes.docx";
    save_docx(transcript({segment("0:00:00", "本日の議題です。"),
                          segment("1 day, 0:00:05", "次に進みます。")}),
              path_text(file));

    const std::string xml = read_document_xml(file);
    const std::vector<DocxParagraph> paragraphs = read_paragraphs(xml);
    // Fatal, because the indexing below relies on the count.
    ASSERT_EQ(paragraphs.size(), 3u);

    EXPECT_EQ(paragraphs[0].style, "Title");
    ASSERT_EQ(paragraphs[0].runs.size(), 1u);
    EXPECT_EQ(paragraphs[0].runs[0].text, "議事録");
    EXPECT_FALSE(paragraphs[0].runs[0].bold);
    EXPECT_EQ(paragraphs[0].runs[0].color, "");

    // The start text is taken over as it stands, put in brackets and followed by a blank: "1 day,
    // 0:00:05" becomes "[1 day, 0:00:05] ".
    const std::pair<std::string, std::string> expected[] = {
        {"[0:00:00] ", "本日の議題です。"}, {"[1 day, 0:00:05] ", "次に進みます。"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Paragraph 0 is the title, so segment i is found at i + 1.
        const DocxParagraph& p = paragraphs[i + 1];
        EXPECT_EQ(p.style, "");  // default paragraph style
        ASSERT_EQ(p.runs.size(), 2u);
        EXPECT_EQ(p.runs[0].text, expected[i].first);
        EXPECT_TRUE(p.runs[0].bold);
        EXPECT_EQ(p.runs[0].color, "2563EB");
        EXPECT_EQ(p.runs[1].text, expected[i].second);
        EXPECT_FALSE(p.runs[1].bold);
        EXPECT_EQ(p.runs[1].color, "");
    }
    // The formatting sits on the run itself, in the form every reader knows.
    EXPECT_THAT(xml, HasSubstr("<w:pStyle w:val=\"Title\"/>"));
    // The raw text pins down what read_paragraphs does not report: the order of the two
    // properties, and xml:space="preserve", which keeps the blank after the bracket from being
    // trimmed.
    EXPECT_THAT(xml, HasSubstr("<w:rPr><w:b/><w:color w:val=\"2563EB\"/></w:rPr>"
                               "<w:t xml:space=\"preserve\">[0:00:00] </w:t>"));
}

TEST(WordExport, PackageHoldsEveryPartItsIndexesName) {
    ScratchDir dir;
    const auto file = dir / "minutes.docx";
    save_docx(transcript({segment("0:00:01", "テスト")}), path_text(file));
    const auto entries = read_zip(file);

    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                             "word/styles.xml", "word/_rels/document.xml.rels",
                             "docProps/core.xml", "docProps/app.xml"}) {
        SCOPED_TRACE(part);
        // Fatal, since at() on the next line would throw for a missing part.
        ASSERT_TRUE(entries.count(part));
        EXPECT_EQ(xml_problem(entries.at(part)), "");
    }
    const std::string& types = entries.at("[Content_Types].xml");
    EXPECT_THAT(types, HasSubstr("<Default Extension=\"rels\" ContentType=\"application/"
                                 "vnd.openxmlformats-package.relationships+xml\"/>"));
    EXPECT_THAT(types, HasSubstr("<Override PartName=\"/word/document.xml\" ContentType=\""
                                 "application/vnd.openxmlformats-officedocument."
                                 "wordprocessingml.document.main+xml\"/>"));
    EXPECT_THAT(types, HasSubstr("<Override PartName=\"/word/styles.xml\" ContentType=\""
                                 "application/vnd.openxmlformats-officedocument."
                                 "wordprocessingml.styles+xml\"/>"));
    // Every part the content types or relationships point at is in the package.
    const auto values = [](const std::string& xml, const std::string& attribute) {
        // Collects the values of one attribute by plain text search, without parsing. For PartName
        // the key is PartName=" and each value runs from just behind that quote to the next one.
        std::vector<std::string> found;
        const std::string key = attribute + "=\"";
        for (std::size_t at = xml.find(key); at != std::string::npos; at = xml.find(key, at + 1)) {
            const std::size_t begin = at + key.size();
            found.push_back(xml.substr(begin, xml.find('"', begin) - begin));
        }
        return found;
    };
    // Part names in the content types start at the package root with a slash and zip entries do
    // not, so "/word/styles.xml" is looked up as "word/styles.xml".
    for (const std::string& name : values(types, "PartName"))
        EXPECT_TRUE(entries.count(name.substr(1))) << "content types name " << name;
    // Targets in the package's own relationships are relative to the root and match entry names
    // directly.
    for (const std::string& name : values(entries.at("_rels/.rels"), "Target"))
        EXPECT_TRUE(entries.count(name)) << "_rels/.rels names " << name;
    // Targets here are relative to the folder of document.xml, so "styles.xml" stands for
    // "word/styles.xml".
    for (const std::string& name : values(entries.at("word/_rels/document.xml.rels"), "Target"))
        EXPECT_TRUE(entries.count("word/" + name)) << "document.xml.rels names " << name;
    EXPECT_THAT(entries.at("_rels/.rels"), HasSubstr("relationships/officeDocument\" "
                                                     "Target=\"word/document.xml\""));
    const std::string& styles = entries.at("word/styles.xml");
    EXPECT_THAT(styles, HasSubstr("w:styleId=\"Title\""));
    EXPECT_THAT(styles, HasSubstr("w:default=\"1\" w:styleId=\"Normal\""));
    EXPECT_THAT(styles, HasSubstr("w:eastAsia=\"Yu Gothic\""));
    EXPECT_THAT(styles, HasSubstr("w:eastAsia=\"ja-JP\""));
}

TEST(WordExport, EmptyTranscriptGivesTheTitleAlone) {
    ScratchDir dir;
    const auto file = dir / "empty.docx";
    save_docx(core::Transcript{}, path_text(file));
    const auto paragraphs = read_paragraphs(read_document_xml(file));
    ASSERT_EQ(paragraphs.size(), 1u);
    EXPECT_EQ(paragraphs[0].style, "Title");
    ASSERT_EQ(paragraphs[0].runs.size(), 1u);
    EXPECT_EQ(paragraphs[0].runs[0].text, "議事録");
}

// Segment text as the engine may hand it over, and the text a reader of the document sees.
struct TextCase {
    const char* name;
    std::string text;      // the Segment's text
    std::string shown;     // the second run read back
    std::string raw_xml;   // what the second run's content must contain ("" = not checked)
};

// All cases go into one document, one segment each, so a character that broke the XML would spoil
// the whole file and show up in the well-formedness check. Each text is then compared as read
// back, and where given also as raw XML.
TEST(WordExport, SegmentTextIsEscapedCleanedAndBroken) {
    // Literals are split after a hex escape where the next letter would otherwise be read as part
    // of it, as in "\x01" "b". In the broken UTF-8 case only "(" survives: C3 lacks its second
    // byte, C0 AF is an overlong form, FF never occurs in UTF-8 and E3 81 is cut short. In the
    // astral case F4 8F BF BF is U+10FFFF, the last code point, so it stays, while F4 90 80 80
    // lies beyond it and goes.
    const std::vector<TextCase> cases = {
        {"markup", "a<b & c>d \"q\" 'x' ]]>", "a<b & c>d \"q\" 'x' ]]>",
         "a&lt;b &amp; c&gt;d \"q\" 'x' ]]&gt;"},
        {"outer blanks kept", "  間  ", "  間  ", "<w:t xml:space=\"preserve\">  間  </w:t>"},
        {"tab", "前\t後", "前\t後",
         "<w:t xml:space=\"preserve\">前</w:t><w:tab/><w:t xml:space=\"preserve\">後</w:t>"},
        {"tab alone", "\t", "\t", "<w:r><w:tab/></w:r>"},
        {"line feed", "一行目\n二行目", "一行目\n二行目", "</w:t><w:br/><w:t"},
        {"CR LF is one break", "a\r\nb", "a\nb", "a</w:t><w:br/><w:t xml:space=\"preserve\">b"},
        {"lone CR breaks", "a\rb", "a\nb", ""},
        {"two line feeds", "a\n\nb", "a\n\nb", "<w:br/><w:br/>"},
        {"C0 controls dropped", std::string("a\x01" "b\x1F\x0B\x0C" "c") + '\0' + "d", "abcd",
         ""},
        {"DEL and C1 kept", "a\x7F" "b\xC2\x85" "c", "a\x7F" "b\xC2\x85" "c", ""},
        {"noncharacters dropped", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz", ""},
        {"encoded surrogate dropped", "s\xED\xA0\x80t\xED\xBF\xBFu", "stu", ""},
        {"broken UTF-8 dropped", "\xC3(\xC0\xAF\xFF\xE3\x81", "(", ""},
        {"largest and astral characters kept", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xF4\x90\x80\x80",
         "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},
        {"U+FFFD kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD", ""},
    };
    std::vector<core::Segment> segments;
    // Segments keep the order of the cases, which is what ties case i to paragraph i + 1 below.
    for (const TextCase& c : cases) segments.push_back(segment("0:00:00", c.text));
    ScratchDir dir;
    const auto file = dir / "text.docx";
    save_docx(transcript(segments), path_text(file));

    const std::string xml = read_document_xml(file);
    // Fatal, because paragraphs read from malformed XML would only produce misleading follow-up
    // failures.
    ASSERT_EQ(xml_problem(xml), "");
    const auto paragraphs = read_paragraphs(xml);
    ASSERT_EQ(paragraphs.size(), cases.size() + 1);
    // Paragraph bodies in order, to find each case's raw XML in its own paragraph.
    std::vector<std::string> bodies;
    // The closing bracket in "<w:p>" keeps the search from stopping at <w:pPr> or <w:pStyle>. It
    // also relies on paragraphs being written without attributes, which the count check after the
    // loop would reveal.
    for (std::size_t at = xml.find("<w:p>"); at != std::string::npos;
         at = xml.find("<w:p>", at + 1))
        bodies.push_back(xml.substr(at, xml.find("</w:p>", at) - at));
    ASSERT_EQ(bodies.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const DocxParagraph& p = paragraphs[i + 1];
        ASSERT_EQ(p.runs.size(), 2u);
        EXPECT_EQ(p.runs[0].text, "[0:00:00] ");
        // The parser has undone the escaping by now, so this compares what a reader sees.
        EXPECT_EQ(p.runs[1].text, cases[i].shown);
        // An empty raw_xml is contained in every string, so those cases pass here unchecked.
        EXPECT_THAT(bodies[i + 1], HasSubstr(cases[i].raw_xml));
    }
}

TEST(WordExport, EmptySegmentTextGivesTheStampAndAnEmptyRun) {
    ScratchDir dir;
    const auto file = dir / "blank.docx";
    save_docx(transcript({segment("0:01:02", "")}), path_text(file));
    const std::string xml = read_document_xml(file);
    const auto paragraphs = read_paragraphs(xml);
    ASSERT_EQ(paragraphs.size(), 2u);
    ASSERT_EQ(paragraphs[1].runs.size(), 2u);
    EXPECT_EQ(paragraphs[1].runs[0].text, "[0:01:02] ");
    EXPECT_TRUE(paragraphs[1].runs[0].bold);
    EXPECT_EQ(paragraphs[1].runs[1].text, "");
    // The second run is written even without text, so a segment's paragraph has two runs in every
    // case, but it holds no <w:t> element.
    EXPECT_THAT(xml, HasSubstr("[0:01:02] </w:t></w:r><w:r></w:r></w:p>"));
}

TEST(WordExport, SavingOverAnExistingFileReplacesItWhole) {
    ScratchDir dir;
    const auto file = dir / "minutes.docx";
    // Not a zip at all, and larger than the new document.
    write_file(file, std::string(200000, 'x'));
    save_docx(transcript({segment("0:00:00", "一回目"), segment("0:00:09", "二")}),
              path_text(file));
    // Reading the file back proves that no old bytes remain in the way; three paragraphs are the
    // title and two segments.
    EXPECT_EQ(read_paragraphs(read_document_xml(file)).size(), 3u);

    // A previous package is not merged with the new one either.
    save_docx(transcript({segment("0:00:03", "二回目")}), path_text(file));
    const auto entries = read_zip(file);
    // Exactly the seven parts listed in the package test, so nothing was added to the earlier
    // archive.
    EXPECT_EQ(entries.size(), 7u);
    const auto paragraphs = read_paragraphs(entries.at("word/document.xml"));
    ASSERT_EQ(paragraphs.size(), 2u);
    EXPECT_EQ(paragraphs[1].runs[1].text, "二回目");
    // The writer goes through a temporary file, and none may be left beside the result.
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"minutes.docx"});
}

// Only the main document part is compared, not the bytes of the two packages.
TEST(WordExport, SameTranscriptGivesTheSameDocument) {
    ScratchDir dir;
    const auto t = transcript({segment("0:00:00", "同じ"), segment("0:00:04", "内容\tです")});
    save_docx(t, path_text(dir / "a.docx"));
    save_docx(t, path_text(dir / "b.docx"));
    const std::string a = read_document_xml(dir / "a.docx");
    // Two failed reads would both return "" and compare equal, so an empty text is ruled out
    // first.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, read_document_xml(dir / "b.docx"));
}

TEST(WordExport, UnwritablePathsFailWithThePathAndReasonAndLeaveNothing) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "folder");
    write_file(dir / "plain.txt", "text");
    // Four ways a path can be unusable: the parent folder is missing, the target is itself a
    // folder, the parent is a plain file, or the path is empty. Each must be reported with its own
    // reason.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {path_text(dir / "missing" / "minutes.docx"),
         "フォルダがありません: " + path_text(dir / "missing")},
        {path_text(dir / "folder"), "同じ名前のフォルダがあります"},
        {path_text(dir / "plain.txt" / "minutes.docx"),
         "フォルダではありません: " + path_text(dir / "plain.txt")},
        {"", "パスが空です"},
    };
    // Taken after the setup, so any difference later comes from a failed save.
    const auto before = folder_listing(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            save_docx(transcript({segment("0:00:00", "x")}), c.path);
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const WordExportError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Word ファイルを保存できません: " + c.path + " (" + c.reason + ")");
        }
        EXPECT_EQ(folder_listing(dir.path()), before);
        // folder_listing does not look into subfolders, so the one used as a target is checked
        // separately.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    }
}

#ifdef __linux__
// Limited to Linux because it depends on /proc, which exists there but refuses new files. The
// check on the folder passes and the failure comes from the later step.
TEST(WordExport, FailureInsideTheZipWriterNamesThePath) {
    // The folder exists but no file can be created in it, so libzip itself fails.
    const std::string path = "/proc/olvadin-minutes.docx";
    try {
        save_docx(transcript({segment("0:00:00", "x")}), path);
        FAIL() << "no exception";
    } catch (const WordExportError& e) {
        EXPECT_THAT(e.what(), StartsWith("Word ファイルを保存できません: " + path + " ("));
        // Only the start of the reason is compared; the text behind the colon comes from the
        // layers below.
        EXPECT_THAT(e.what(), HasSubstr("(一時ファイルを作れません: "));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
#endif

TEST(WordExport, PathWithNulIsRefused) {
    ScratchDir dir;
    // The NUL is added as a std::string of length one, since inside a plain literal it would end
    // the text.
    const std::string path = path_text(dir / "a") + std::string(1, '\0') + "b.docx";
    try {
        save_docx(core::Transcript{}, path);
        FAIL() << "no exception";
    } catch (const WordExportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("NUL"));
    }
    // Handed on as a C string, the path would stop at the NUL and name a file "a" instead; the
    // empty folder shows that this did not happen.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Level 0 is the document title and levels 1 to 9 map to Heading1 to Heading9, so ten headings are
// written and paragraph n carries level n.
TEST(WordDocument, HeadingLevelsUseTheirStyles) {
    WordModule module;
    WordDocument doc = module.new_document();
    for (int level = 0; level <= 9; ++level) doc.add_heading("見出し", level);
    ScratchDir dir;
    doc.save(path_text(dir / "h.docx"));
    const auto entries = read_zip(dir / "h.docx");
    const auto paragraphs = read_paragraphs(entries.at("word/document.xml"));
    ASSERT_EQ(paragraphs.size(), 10u);
    EXPECT_EQ(paragraphs[0].style, "Title");
    for (int level = 1; level <= 9; ++level) {
        const std::string style = "Heading" + std::to_string(level);
        EXPECT_EQ(paragraphs[level].style, style);
        // A style that is named but not defined would leave the heading unformatted, so each one
        // must also exist in the styles part.
        EXPECT_THAT(entries.at("word/styles.xml"), HasSubstr("w:styleId=\"" + style + "\""));
    }
}

TEST(WordDocument, MisuseInsideTheModuleComesBackAsOurError) {
    WordModule module;
    WordDocument doc = module.new_document();
    // Turns a call into the message of its WordExportError. An exception of another type is not
    // caught here and fails the test.
    const auto message_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const WordExportError& e) {
            return e.what();
        }
        return "no exception";
    };
    // 10 and -1 are the nearest values outside the range on either side.
    EXPECT_EQ(message_of([&] { doc.add_heading("x", 10); }),
              "見出しのレベルは 0 から 9 までです (指定: 10)");
    EXPECT_EQ(message_of([&] { doc.add_heading("x", -1); }),
              "見出しのレベルは 0 から 9 までです (指定: -1)");
    // The handle is made by hand, as no paragraph exists yet. The reported count of 0 also shows
    // that the two refused headings left nothing behind.
    EXPECT_EQ(message_of([&] { doc.add_run(WordDocument::Paragraph{3}, "x"); }),
              "段落 3 はありません (段落の数: 0)");
    // Even index 0 is out of range while there are no runs, and the refused add_run must not have
    // created one.
    EXPECT_EQ(message_of([&] { doc.set_bold(WordDocument::Run{0}); }),
              "ラン 0 はありません (ランの数: 0)");
    // The document stays usable after a refused operation.
    const auto run = doc.add_run(doc.add_paragraph(), "ok");
    // Each component becomes two upper-case hex digits, padded with a zero: 1, 2, 255 gives
    // "0102FF".
    doc.set_font_color(run, 1, 2, 255);
    // Switching bold off is written out as w:val="0" instead of leaving the element away.
    doc.set_bold(run, false);
    ScratchDir dir;
    doc.save(path_text(dir / "d.docx"));
    const std::string xml = read_document_xml(dir / "d.docx");
    // The colour was set first, yet <w:b> comes first in the output: the order of the properties
    // does not follow the order of the calls.
    EXPECT_THAT(xml, HasSubstr("<w:rPr><w:b w:val=\"0\"/><w:color w:val=\"0102FF\"/></w:rPr>"));
}

}  // namespace
}  // namespace olvadin::ui
