#include "ui/docx/docx_document.h"

namespace olvadin::docx {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s and its code point, or 0 when
// the bytes there are not one (overlong forms, encoded surrogates, values above U+10FFFF and
// cut-off sequences all count as broken).
std::size_t decode_utf8(std::string_view s, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t size = 0;
    unsigned char low = 0x80;   // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // D800..DFFF are surrogates, not characters
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < size) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    char32_t cp = lead & (0xFF >> (size + 1));
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    code_point = cp;
    return size;
}

// The characters of XML 1.0 (tab, LF and CR are handled before this is asked).
bool xml_char(char32_t cp) {
    return (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string run_content_xml(std::string_view utf8) {
    std::string out;
    std::string piece;  // escaped text not yet closed into a <w:t>
    const auto flush = [&] {
        if (piece.empty()) return;
        out += "<w:t xml:space=\"preserve\">";
        out += piece;
        out += "</w:t>";
        piece.clear();
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const std::size_t size = decode_utf8(utf8.substr(i), cp);
        if (size == 0) {
            ++i;  // drop one broken byte and resynchronise on the next
            continue;
        }
        const std::string_view bytes = utf8.substr(i, size);
        i += size;
        switch (cp) {
        case U'\t':
            flush();
            out += "<w:tab/>";
            break;
        case U'\r':
            if (i < utf8.size() && utf8[i] == '\n') ++i;  // CR LF is one break
            [[fallthrough]];
        case U'\n':
            flush();
            out += "<w:br/>";
            break;
        case U'&':
            piece += "&amp;";
            break;
        case U'<':
            piece += "&lt;";
            break;
        case U'>':
            piece += "&gt;";  // keeps "]]>" out of the text
            break;
        default:
            if (xml_char(cp)) piece += bytes;
        }
    }
    flush();
    return out;
}

}  // namespace olvadin::docx
