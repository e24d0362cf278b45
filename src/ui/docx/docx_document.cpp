#include "ui/docx/docx_document.h"

#include <stdexcept>

namespace olvadin::docx {
namespace {

constexpr const char* XML_DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* W_NAMESPACE = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* REL_NAMESPACE =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* OFFICE_REL_TYPES =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A face every Japanese Windows has; elsewhere the reader substitutes one with Japanese glyphs,
// helped by the ja-JP language tag next to it.
constexpr const char* DEFAULT_FONT = "Yu Gothic";

std::string hex_rgb(Rgb c) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t v : {c.red, c.green, c.blue}) {
        s += DIGITS[v >> 4];
        s += DIGITS[v & 0x0F];
    }
    return s;
}

std::string run_xml(const Run& run) {
    std::string out = "<w:r>";
    if (run.bold || run.color) {
        // Schema order inside rPr: b comes before color.
        out += "<w:rPr>";
        if (run.bold) out += *run.bold ? "<w:b/>" : "<w:b w:val=\"0\"/>";
        if (run.color) out += "<w:color w:val=\"" + hex_rgb(*run.color) + "\"/>";
        out += "</w:rPr>";
    }
    out += run_content_xml(run.text);
    out += "</w:r>";
    return out;
}

std::string fonts_xml() {
    const std::string f = DEFAULT_FONT;
    return "<w:rFonts w:ascii=\"" + f + "\" w:eastAsia=\"" + f + "\" w:hAnsi=\"" + f +
           "\" w:cs=\"" + f + "\"/>";
}

}  // namespace

std::size_t Document::add_heading(std::string_view text, int level) {
    if (level < 0 || level > MAX_HEADING_LEVEL)
        throw std::invalid_argument("見出しのレベルは 0 から " +
                                    std::to_string(MAX_HEADING_LEVEL) + " までです (指定: " +
                                    std::to_string(level) + ")");
    const std::size_t id = add_paragraph();
    paragraphs_[id].style_id = level == 0 ? "Title" : "Heading" + std::to_string(level);
    add_run(id, text);
    return id;
}

std::size_t Document::add_paragraph() {
    paragraphs_.emplace_back();
    return paragraphs_.size() - 1;
}

std::size_t Document::add_run(std::size_t paragraph_id, std::string_view text) {
    if (paragraph_id >= paragraphs_.size())
        throw std::out_of_range("段落 " + std::to_string(paragraph_id) +
                                " はありません (段落の数: " + std::to_string(paragraphs_.size()) +
                                ")");
    runs_.push_back(Run{std::string(text), {}, {}});
    paragraphs_[paragraph_id].runs.push_back(runs_.size() - 1);
    return runs_.size() - 1;
}

Run& Document::run(std::size_t run_id) {
    if (run_id >= runs_.size())
        throw std::out_of_range("ラン " + std::to_string(run_id) + " はありません (ランの数: " +
                                std::to_string(runs_.size()) + ")");
    return runs_[run_id];
}

void Document::set_bold(std::size_t run_id, bool bold) { run(run_id).bold = bold; }

void Document::set_color(std::size_t run_id, Rgb color) { run(run_id).color = color; }

std::string Document::document_xml() const {
    std::string out = XML_DECLARATION;
    out += "<w:document xmlns:w=\"";
    out += W_NAMESPACE;
    out += "\"><w:body>";
    for (const Paragraph& p : paragraphs_) {
        out += "<w:p>";
        if (!p.style_id.empty()) out += "<w:pPr><w:pStyle w:val=\"" + p.style_id + "\"/></w:pPr>";
        for (std::size_t id : p.runs) out += run_xml(runs_[id]);
        out += "</w:p>";
    }
    // A4 portrait with 25.4 mm margins (sizes in twentieths of a point).
    out += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
           "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
           "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>";
    out += "</w:body></w:document>";
    return out;
}

std::string content_types_xml() {
    const std::string ooxml = "application/vnd.openxmlformats-";
    std::string out = XML_DECLARATION;
    out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    out += "<Default Extension=\"rels\" ContentType=\"" + ooxml + "package.relationships+xml\"/>";
    out += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    out += "<Override PartName=\"/word/document.xml\" ContentType=\"" + ooxml +
           "officedocument.wordprocessingml.document.main+xml\"/>";
    out += "<Override PartName=\"/word/styles.xml\" ContentType=\"" + ooxml +
           "officedocument.wordprocessingml.styles+xml\"/>";
    out += "<Override PartName=\"/docProps/core.xml\" ContentType=\"" + ooxml +
           "package.core-properties+xml\"/>";
    out += "<Override PartName=\"/docProps/app.xml\" ContentType=\"" + ooxml +
           "officedocument.extended-properties+xml\"/>";
    out += "</Types>";
    return out;
}

std::string package_relationships_xml() {
    std::string out = XML_DECLARATION;
    out += "<Relationships xmlns=\"" + std::string(REL_NAMESPACE) + "\">";
    out += "<Relationship Id=\"rId1\" Type=\"" + std::string(OFFICE_REL_TYPES) +
           "officeDocument\" Target=\"word/document.xml\"/>";
    out += "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
           "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>";
    out += "<Relationship Id=\"rId3\" Type=\"" + std::string(OFFICE_REL_TYPES) +
           "extended-properties\" Target=\"docProps/app.xml\"/>";
    out += "</Relationships>";
    return out;
}

std::string document_relationships_xml() {
    std::string out = XML_DECLARATION;
    out += "<Relationships xmlns=\"" + std::string(REL_NAMESPACE) + "\">";
    out += "<Relationship Id=\"rId1\" Type=\"" + std::string(OFFICE_REL_TYPES) +
           "styles\" Target=\"styles.xml\"/>";
    out += "</Relationships>";
    return out;
}

std::string styles_xml() {
    std::string out = XML_DECLARATION;
    out += "<w:styles xmlns:w=\"" + std::string(W_NAMESPACE) + "\">";
    // 10.5 pt body text, the usual size for Japanese documents.
    out += "<w:docDefaults><w:rPrDefault><w:rPr>" + fonts_xml() +
           "<w:kern w:val=\"2\"/><w:sz w:val=\"21\"/><w:szCs w:val=\"21\"/>"
           "<w:lang w:val=\"ja-JP\" w:eastAsia=\"ja-JP\" w:bidi=\"ar-SA\"/>"
           "</w:rPr></w:rPrDefault>"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"276\" "
           "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>";
    out += "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
           "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>";
    out += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
           "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/>"
           "<w:semiHidden/><w:unhideWhenUsed/></w:style>";
    out += "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
           "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"10\"/>"
           "<w:qFormat/><w:pPr><w:spacing w:before=\"240\" w:after=\"240\"/>"
           "<w:contextualSpacing/><w:jc w:val=\"center\"/></w:pPr>"
           "<w:rPr><w:b/><w:bCs/><w:kern w:val=\"28\"/><w:sz w:val=\"44\"/><w:szCs w:val=\"44\"/>"
           "</w:rPr></w:style>";
    // Heading n: from 16 pt down to 10.5 pt, all bold, outline level n - 1.
    static constexpr int HEADING_HALF_POINTS[MAX_HEADING_LEVEL] = {32, 28, 24, 22, 21,
                                                                   21, 21, 21, 21};
    for (int level = 1; level <= MAX_HEADING_LEVEL; ++level) {
        const std::string n = std::to_string(level);
        const std::string size = std::to_string(HEADING_HALF_POINTS[level - 1]);
        out += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\">"
               "<w:name w:val=\"heading " + n + "\"/><w:basedOn w:val=\"Normal\"/>"
               "<w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
               "<w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"120\"/>"
               "<w:outlineLvl w:val=\"" + std::to_string(level - 1) + "\"/></w:pPr>"
               "<w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size +
               "\"/></w:rPr></w:style>";
    }
    out += "</w:styles>";
    return out;
}

std::string core_properties_xml() {
    // Deliberately empty: the minutes carry no author, title or dates of their own.
    std::string out = XML_DECLARATION;
    out += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/"
           "metadata/core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:dcterms=\"http://purl.org/dc/terms/\"/>";
    return out;
}

std::string app_properties_xml() {
    std::string out = XML_DECLARATION;
    out += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "extended-properties\"><Application>Olvadin</Application></Properties>";
    return out;
}

}  // namespace olvadin::docx
