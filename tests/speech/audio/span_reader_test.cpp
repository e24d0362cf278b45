#include "speech/audio/span_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "audio_files.h"
#include "fixtures.h"

namespace olvadin::speech {
namespace {

namespace fs = std::filesystem;
using ::olvadin::testing::fixture;
using ::olvadin::testing::ScratchDir;
using ::testing::HasSubstr;

// The first pass's view of a file: where its real audio lies.
std::vector<SampleSpan> stretches_of(const fs::path& path) {
    AudioDecodeReport report;
    AudioDecoder decoder(path, report);
    AudioBlock block;
    while (decoder.next(block)) {
    }
    return decoder.stretches();
}

// Reads the whole joined signal in overlapping windows that move forward, as the log-mel does.
std::vector<float> read_forward(SpanReader& reader, int64_t window, int64_t step) {
    std::vector<float> joined(static_cast<size_t>(reader.size()));
    std::vector<float> buffer(static_cast<size_t>(window));
    for (int64_t from = 0; from < reader.size(); from += step) {
        reader.read(from, window, buffer.data());
        const int64_t n = std::min(window, reader.size() - from);
        std::copy_n(buffer.begin(), n, joined.begin() + from);
    }
    return joined;
}

TEST(SpanReader, JoinsTheSpansOfASecondDecoding) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path path = fixture("audio/meeting-ja.mp3");
    const std::vector<float> whole = decode_audio(path);
    const std::vector<SampleSpan> spans = {{0, 1000}, {16000, 90001}, {90001, 100000}, {600000, 700000}};
    SpanReader reader(path, spans, stretches_of(path));
    ASSERT_EQ(reader.size(), 1000 + 74001 + 9999 + 100000);

    std::vector<float> want;
    for (const SampleSpan& s : spans) want.insert(want.end(), whole.begin() + s.start, whole.begin() + s.end);
    EXPECT_EQ(read_forward(reader, 30000, 7000), want);
    EXPECT_FALSE(reader.stop());
    // Past the end: zeros. Going back: refused.
    std::vector<float> tail(10, 1.0f);
    reader.read(reader.size() - 5, 10, tail.data());
    EXPECT_EQ(tail[4], want.back());
    EXPECT_EQ(tail[5], 0.0f);
    EXPECT_THROW(reader.read(0, 10, tail.data()), std::logic_error);
}

// The file is cut short or replaced between the first pass and the reading (a removable disk,
// a copy overwritten): the signal ends where reading stopped, says so, and reads as silence on.
TEST(SpanReader, FileChangedSinceTheFirstPassEndsTheSignalThere) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    const fs::path path = ::olvadin::testing::copy_fixture("audio/meeting-ja.wav", dir.path());
    const std::vector<float> whole = decode_audio(path);
    const std::vector<SampleSpan> stretches = stretches_of(path);
    const std::string bytes = ::olvadin::testing::read_file(path);
    const std::vector<SampleSpan> spans = {{0, 100000}, {200000, 700000}};

    struct Case {
        const char* label;
        std::string replacement;
        int64_t stop_at;       // joined samples delivered before the stop
        const char* reason;
    };
    // Other audio whose real samples lie elsewhere: 0.1 s, then a gap of 1.9 s.
    const std::string other = ::olvadin::testing::matroska_pcm({0, 2000}, 2100.0, std::vector<int16_t>(1600, 1000));
    const std::vector<Case> cases = {
        {"cut at 20 s", bytes.substr(0, 44 + 2 * 320000), 100000 + 120000, "切れています"},
        {"gone", "", 0, "見つかりません"},
        {"other audio", other, 1600, "変わりました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SpanReader reader(path, spans, stretches);
        fs::remove(path);
        if (!c.replacement.empty()) std::ofstream(path, std::ios::binary) << c.replacement;
        const std::vector<float> joined = read_forward(reader, 48000, 40000);
        ASSERT_TRUE(reader.stop());
        EXPECT_EQ(reader.stop()->joined_samples, c.stop_at);
        EXPECT_THAT(reader.stop()->reason, HasSubstr(c.reason));
        for (int64_t i = 0; i < c.stop_at && c.replacement != other; ++i) {
            const int64_t original = i < 100000 ? i : i - 100000 + 200000;
            ASSERT_EQ(joined[static_cast<size_t>(i)], whole[static_cast<size_t>(original)]) << i;
        }
        for (size_t i = static_cast<size_t>(c.stop_at); i < joined.size(); ++i) ASSERT_EQ(joined[i], 0.0f) << i;
        std::ofstream(path, std::ios::binary) << bytes;
    }
}

}  // namespace
}  // namespace olvadin::speech
