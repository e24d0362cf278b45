// Reads back what the Word writer produced: the entries of a .docx package and the
// paragraphs of its main document.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace olvadin::testing {

struct DocxRun {
    bool bold = false;   // <w:b/> on the run itself
    std::string color;   // w:val of <w:color>, "" when none
    std::string text;    // the run's text, <w:tab/> read as '\t' and <w:br/> as '\n'
};

struct DocxParagraph {
    std::string style;   // w:val of <w:pStyle>, "" for the default style
    std::vector<DocxRun> runs;
};

// Entry name -> contents of every entry of the zip file; fails the test when unreadable.
std::map<std::string, std::string> read_zip(const std::filesystem::path& file);

// "" when the text is well-formed XML, else the parser's complaint and where.
std::string xml_problem(const std::string& xml);

// The body paragraphs of word/document.xml.
std::vector<DocxParagraph> read_paragraphs(const std::string& document_xml);

// The document part of a saved .docx.
std::string read_document_xml(const std::filesystem::path& file);

// The names inside a folder (to see that nothing was left behind).
std::vector<std::string> folder_listing(const std::filesystem::path& folder);

}  // namespace olvadin::testing
