// The minutes writers on any text: the Markdown and plain-text forms and the Word document.
// Segments are separated by a 0x00 byte; each starts with two bytes of start time. The Word
// part must always be well-formed XML text: valid UTF-8, no character XML 1.0 forbids, every
// <w:t> closed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/minutes.h"
#include "core/transcript.h"
#include "scratch_folder.h"
#include "speech/text/utf8.h"
#include "ui/docx/docx_document.h"

namespace {

namespace fs = std::filesystem;

// Decodes one code point of well-formed UTF-8; false at a broken sequence.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
    return true;
}

bool well_formed_xml_text(std::string_view xml) {
    for (size_t i = 0; i < xml.size();) {
        char32_t cp = 0;
        if (!next_code_point(xml, i, cp)) return false;
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) return false;
    }
    size_t open = 0, close = 0;
    for (size_t at = 0; (at = xml.find("<w:t xml:space", at)) != std::string_view::npos; ++at) ++open;
    for (size_t at = 0; (at = xml.find("</w:t>", at)) != std::string_view::npos; ++at) ++close;
    return open == close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace olvadin;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    core::Transcript t;
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        std::string_view piece = input.substr(at, end - at);
        at = end + 1;
        double start_s = 0;
        if (piece.size() >= 2) {
            start_s = static_cast<unsigned char>(piece[0]) * 256.0 * 7 +
                      static_cast<unsigned char>(piece[1]) / 10.0;
            piece.remove_prefix(2);
        }
        t.segments.push_back(core::make_segment(start_s, start_s + 1, piece));
    }
    t.full_text = core::build_full_text(t.segments);

    const fs::path& scratch = fuzz::scratch_folder();
    const fs::path txt = scratch / "m.txt";
    core::export_txt(t, speech::utf8_string(txt), core::LineEnding::crlf);
    const auto lf = static_cast<uintmax_t>(std::count(t.full_text.begin(), t.full_text.end(), '\n'));
    if (fs::file_size(txt) != t.full_text.size() + lf) std::abort();
    core::export_markdown(t, speech::utf8_string(scratch / "m.md"));

    docx::Document doc;
    doc.add_heading("議事録", 0);
    for (const core::Segment& s : t.segments) {
        const size_t paragraph = doc.add_paragraph();
        const size_t stamp = doc.add_run(paragraph, "[" + s.start + "] ");
        doc.set_bold(stamp, true);
        doc.set_color(stamp, {37, 99, 235});
        doc.add_run(paragraph, s.text);
    }
    if (!well_formed_xml_text(doc.document_xml())) std::abort();
    // Packaging is slow; small inputs exercise it often enough.
    if (size < 64) doc.save(speech::utf8_string(scratch / "m.docx"));
    return 0;
}
