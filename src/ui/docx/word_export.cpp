#include "ui/docx/word_export.h"

namespace olvadin::ui {
namespace {

// The window's accent colour #2563EB, which the timestamps wear.
constexpr std::uint8_t TIMESTAMP_RED = 37;
constexpr std::uint8_t TIMESTAMP_GREEN = 99;
constexpr std::uint8_t TIMESTAMP_BLUE = 235;

}  // namespace

void save_docx(const core::Transcript& result, const std::string& path) {
    save_docx(result, path, word_module());
}

void save_docx(const core::Transcript& result, const std::string& path, WordModule& module) {
    WordDocument doc = module.new_document();
    doc.add_heading("議事録", 0);
    for (const core::Segment& segment : result.segments) {
        const WordDocument::Paragraph paragraph = doc.add_paragraph();
        const WordDocument::Run stamp = doc.add_run(paragraph, "[" + segment.start + "] ");
        doc.set_bold(stamp);
        doc.set_font_color(stamp, TIMESTAMP_RED, TIMESTAMP_GREEN, TIMESTAMP_BLUE);
        doc.add_run(paragraph, segment.text);
    }
    doc.save(path);
}

}  // namespace olvadin::ui
