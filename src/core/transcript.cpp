#include "core/transcript.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace olvadin::core {
namespace {

std::string clock_text(std::int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(n / 3600),
                  static_cast<long long>(n / 60 % 60), static_cast<long long>(n % 60));
    return buf;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 code point that starts at s[i]; returns its length, 0 when
// the bytes there are not a well-formed sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    out = cp;
    return len;
}

// Start of the code point that ends at s[end - 1], or end when none is well formed there.
std::size_t start_of_last(std::string_view s, std::size_t begin, std::size_t end) {
    for (std::size_t back = 1; back <= 4 && back <= end - begin; ++back) {
        const std::size_t i = end - back;
        if (back < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        char32_t cp;
        return decode_at(s, i, cp) == back ? i : end;
    }
    return end;
}

}  // namespace

std::string timestamp_text(double seconds) {
    // 1e15 s is far beyond any recording and keeps the integer arithmetic exact.
    if (!std::isfinite(seconds) || seconds < 1.0) seconds = 0.0;
    const auto n = static_cast<std::int64_t>(std::trunc(std::fmin(seconds, 1e15)));
    if (n < 86400) return clock_text(n);
    const std::int64_t days = n / 86400;
    return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock_text(n % 86400);
}

std::string strip_whitespace(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t cp;
        const std::size_t len = decode_at(s, begin, cp);
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    while (end > begin) {
        const std::size_t i = start_of_last(s, begin, end);
        char32_t cp;
        if (i == end || decode_at(s, i, cp) != end - i || !is_white_space(cp)) break;
        end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

Segment make_segment(double start_sec, double end_sec, std::string_view engine_text) {
    return Segment{timestamp_text(start_sec), timestamp_text(end_sec), start_sec, end_sec,
                   strip_whitespace(engine_text)};
}

std::string full_text_line(const Segment& segment) {
    return "[" + segment.start + "] " + segment.text;
}

std::string build_full_text(const std::vector<Segment>& segments) {
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) text += '\n';
        text += full_text_line(segments[i]);
    }
    return text;
}

}  // namespace olvadin::core
