#include "core/transcript.h"

#include <gtest/gtest.h>

namespace olvadin::core {
namespace {

TEST(TimestampText, TruncatesAndCountsDays) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0:00:00"},           {0.99, "0:00:00"},          {5.98, "0:00:05"},
        {65.4, "0:01:05"},          {3599.99, "0:59:59"},       {3600.0, "1:00:00"},
        {3661.5, "1:01:01"},        {36000.0, "10:00:00"},      {86399.9, "23:59:59"},
        {86400.0, "1 day, 0:00:00"}, {90061.7, "1 day, 1:01:01"}, {172799.0, "1 day, 23:59:59"},
        {172800.0, "2 days, 0:00:00"}, {59.999, "0:00:59"},
        // Values the engine should never give must still not crash the minutes.
        {-0.02, "0:00:00"},         {-5.0, "0:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(timestamp_text(c.seconds), c.text) << c.seconds;
}

TEST(StripWhitespace, RemovesExactlyTheUnicodeWhiteSpace) {
    // Every one of the 29 code points goes at either end.
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ",
                            "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                            "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                            "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                            "\u3000"};
    for (const char* s : spaces) {
        EXPECT_EQ(strip_whitespace(std::string(s) + "議事" + s), "議事") << s;
        EXPECT_EQ(strip_whitespace(std::string("議") + s + "事"), std::string("議") + s + "事");
    }
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \u3000 ", ""},
        {"\u200bあ\ufeff", "\u200bあ\ufeff"},  // zero width space and BOM stay
        {" \xff\xfe ", "\xff\xfe"},              // broken UTF-8 is kept, not crashed on
        {"\xe3\x80 ", "\xe3\x80"},               // a cut ideographic space is no space
        {"行1\n行2 ", "行1\n行2"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_whitespace(c.in), c.out) << c.in;
}

TEST(Segment, FromEngineSegment) {
    const Segment s = make_segment(12.7, 15.2, " 始めます。");
    EXPECT_EQ(s.start, "0:00:12");
    EXPECT_EQ(s.end, "0:00:15");
    EXPECT_DOUBLE_EQ(s.start_sec, 12.7);
    EXPECT_DOUBLE_EQ(s.end_sec, 15.2);
    EXPECT_EQ(s.text, "始めます。");
    EXPECT_EQ(build_full_text({s}), "[0:00:12] 始めます。");
}

TEST(FullText, OneLinePerSegmentNoTrailingLineFeed) {
    EXPECT_EQ(build_full_text({}), "");
    const std::vector<Segment> segments = {
        make_segment(0.0, 2.0, "おはようございます。"),
        make_segment(7.4, 9.0, "  "),
        make_segment(9.0, 11.0, "一行目\n二行目"),
    };
    EXPECT_EQ(build_full_text(segments),
              "[0:00:00] おはようございます。\n[0:00:07] \n[0:00:09] 一行目\n二行目");
}

}  // namespace
}  // namespace olvadin::core
