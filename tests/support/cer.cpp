#include "cer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace olvadin::testing {
namespace {

std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Punctuation, symbols and separators among the characters Japanese minutes use: ASCII's,
// the CJK block's (but not its letters 々 〆 〇 and the kana repeat marks), the middle dot,
// quotes, dashes and ellipses.
bool removed(char32_t c) {
    if (c <= 0x7F) return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (c >= 0x3000 && c <= 0x303F)
        return !(c == 0x3005 || c == 0x3006 || c == 0x3007 || (c >= 0x3021 && c <= 0x302F) ||
                 (c >= 0x3031 && c <= 0x3035) || c == 0x3038 || c == 0x3039 || c == 0x303A || c == 0x303B ||
                 c == 0x303C);
    if (c == 0x30FB || c == 0x00A0 || c == 0x00B7) return true;
    if (c >= 0x2010 && c <= 0x2027) return true;
    if (c >= 0xFF61 && c <= 0xFF65) return true;  // half-width CJK punctuation
    return false;
}

}  // namespace

std::string cer_normalised(const std::string& text) {
    std::string out;
    for (char32_t c : code_points(text)) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII forms
        if (c == 0x3000) c = ' ';
        if (!removed(c)) append_utf8(out, c);
    }
    return out;
}

double character_error_rate(const std::string& reference, const std::string& hypothesis) {
    const std::vector<char32_t> r = code_points(cer_normalised(reference)), h = code_points(cer_normalised(hypothesis));
    if (r.empty()) return h.empty() ? 0.0 : 1.0;
    std::vector<size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= h.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

}  // namespace olvadin::testing
