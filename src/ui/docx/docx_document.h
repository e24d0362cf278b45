// The Word writer module's own document model: paragraphs of runs kept in memory and turned
// into the WordprocessingML parts of a .docx package only when it is saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvadin::docx {

struct Rgb {
    std::uint8_t red = 0;    // 0..255
    std::uint8_t green = 0;  // 0..255
    std::uint8_t blue = 0;   // 0..255
};

struct Run {
    std::string text;                // UTF-8 exactly as given; cleaned when written
    std::optional<bool> bold;        // unset: inherited from the style
    std::optional<Rgb> color;        // unset: inherited from the style
};

struct Paragraph {
    std::string style_id;            // empty: the default paragraph style
    std::vector<std::size_t> runs;   // ids into the document's runs, in order
};

// Highest heading level; 0 is the title.
inline constexpr int MAX_HEADING_LEVEL = 9;

class Document {
public:
    // Throws std::invalid_argument for a level outside 0..MAX_HEADING_LEVEL.
    std::size_t add_heading(std::string_view text, int level);
    std::size_t add_paragraph();
    // Throws std::out_of_range for an unknown paragraph id; the same for the run ids below.
    std::size_t add_run(std::size_t paragraph_id, std::string_view text);
    void set_bold(std::size_t run_id, bool bold);
    void set_color(std::size_t run_id, Rgb color);

    // The main document part (word/document.xml).
    std::string document_xml() const;

    // Writes the package to path in one go (libzip writes a temporary file next to it and
    // renames it over the target), so a failure leaves the old file, if any, untouched.
    // Throws std::runtime_error "Word ファイルを保存できません: <path> (<reason>)".
    void save(const std::string& path) const;

private:
    Run& run(std::size_t run_id);

    std::vector<Paragraph> paragraphs_;
    std::vector<Run> runs_;
};

// The fixed parts of every package.
std::string content_types_xml();
std::string package_relationships_xml();
std::string document_relationships_xml();
std::string styles_xml();
std::string core_properties_xml();
std::string app_properties_xml();

// Run content for UTF-8 text: characters escaped for XML inside <w:t xml:space="preserve">
// pieces, a tab as <w:tab/>, a line feed, CR LF or lone CR as <w:br/>; invalid UTF-8 and code
// points that XML 1.0 forbids are dropped. Empty text gives "".
std::string run_content_xml(std::string_view utf8);

}  // namespace olvadin::docx
