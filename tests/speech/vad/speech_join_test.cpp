#include "speech/vad/speech_join.h"

#include <gtest/gtest.h>

#include <numeric>

#include "fixtures.h"
#include "speech/audio/decode.h"
#include "speech/vad/silero_vad.h"

namespace olvadin::speech::vad {
namespace {

// Audio whose every sample holds its own index, so joined samples show where they came from.
std::vector<float> ramp(int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

class JoinSpeech : public ::testing::Test {
protected:
    // Regions reaching outside the audio on both ends, two that touch, and gaps between the rest.
    const std::vector<float> audio = ramp(100000);
    const JoinedSpeech joined = join_speech(
        audio.data(), 100000, {{-160, 1600}, {16000, 32000}, {48000, 56000}, {56000, 64000}, {96000, 120000}});
};

TEST_F(JoinSpeech, ConcatenatesTheClippedRegions) {
    const std::vector<JoinedPiece> want = {
        {0, 0, 1600}, {1600, 16000, 16000}, {17600, 48000, 8000}, {25600, 56000, 8000}, {33600, 96000, 4000}};
    EXPECT_EQ(joined.timeline.pieces(), want);
    ASSERT_EQ(joined.samples.size(), 37600u);
    EXPECT_EQ(joined.timeline.joined_num_samples(), 37600);
    for (const JoinedPiece& p : want)
        for (int64_t i : {int64_t{0}, p.length_samples - 1})
            EXPECT_EQ(joined.samples[static_cast<size_t>(p.joined_start_samples + i)],
                      static_cast<float>(p.original_start_samples + i));
}

// Joined borders at 0.1, 1.1, 1.6 (touching originals) and 2.1 s; the joined audio lasts 2.35 s.
TEST_F(JoinSpeech, MapsTimesBack) {
    const struct {
        double joined_s, start_s, end_s;
    } cases[] = {
        {-1.0, 0.0, 0.0},    // before the audio: clamped
        {0.0, 0.0, 0.0},
        {0.05, 0.05, 0.05},  // inside the first piece
        {0.1, 1.0, 0.1},     // border: a start opens the later piece, an end closes the earlier one
        {0.6, 1.5, 1.5},
        {1.1, 3.0, 2.0},
        {1.6, 3.5, 3.5},     // pieces that touch in the original too
        {2.2, 6.1, 6.1},
        {2.35, 6.25, 6.25},  // the very end
        {3.0, 6.25, 6.25},   // past the end (a padded last window): clamped to the last piece's end
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(joined.timeline.map_start(c.joined_s), c.start_s, 1e-9) << c.joined_s;
        EXPECT_NEAR(joined.timeline.map_end(c.joined_s), c.end_s, 1e-9) << c.joined_s;
    }
}

TEST(JoinSpeechEdges, NoSpeechLeavesTimesAlone) {
    const std::vector<float> audio = ramp(1000);
    for (const std::vector<SpeechRegion>& regions :
         {std::vector<SpeechRegion>{}, std::vector<SpeechRegion>{{2000, 3000}, {500, 500}}}) {
        const JoinedSpeech joined = join_speech(audio.data(), 1000, regions);
        EXPECT_TRUE(joined.samples.empty());
        EXPECT_TRUE(joined.timeline.pieces().empty());
        EXPECT_EQ(joined.timeline.map_start(1.25), 1.25);
        EXPECT_EQ(joined.timeline.map_end(1.25), 1.25);
    }
    EXPECT_TRUE(join_speech(nullptr, 0, {{0, 100}}).samples.empty());
}

TEST(JoinSpeechEdges, RejectsDisorder) {
    const std::vector<float> audio = ramp(1000);
    EXPECT_THROW(join_speech(audio.data(), 1000, {{100, 300}, {200, 400}}), std::invalid_argument);
    EXPECT_THROW(join_speech(audio.data(), 1000, {{500, 600}, {100, 200}}), std::invalid_argument);
    EXPECT_THROW(SpeechTimeline({{0, 0, 100}, {150, 200, 100}}), std::invalid_argument);  // joined gap
    EXPECT_THROW(SpeechTimeline({{0, 100, 100}, {100, 150, 100}}), std::invalid_argument);  // overlap
}

// Over a timeline with a gap, fed block by block: each stretch is its own run of the network
// from the chunk border at or before its start (silence before the stretch), the gap's chunks
// are 0, and blocks that continue a stretch continue its run.
TEST(TimelineProbabilities, EachStretchRunsOnItsOwn) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(olvadin::testing::fixture("engine-facts/silero_vad_v6.2.1.jit"));
    std::vector<float> clip = decode_audio(olvadin::testing::fixture("engine-facts/vad_test_ja_16k.wav"));
    clip.resize(60000);
    constexpr int64_t kSecond = 100007;  // not on a chunk border
    constexpr int64_t kLength = kSecond + 25000 + 3000;  // a gap at the end too

    TimelineSpeechProbabilities timeline(vad);
    timeline.push({0, std::vector<float>(clip.begin(), clip.begin() + 20000)});
    timeline.push({20000, std::vector<float>(clip.begin() + 20000, clip.begin() + 30000)});
    timeline.push({kSecond, std::vector<float>(clip.begin() + 30000, clip.begin() + 55000)});
    const std::vector<float> got = timeline.finish(kLength);

    std::vector<float> want((kLength + 511) / 512, 0.0f);
    const std::vector<float> first = vad.speech_probabilities(clip.data(), 30000);
    std::copy(first.begin(), first.end(), want.begin());
    const int64_t from = kSecond / 512 * 512;
    std::vector<float> second(static_cast<size_t>(kSecond - from), 0.0f);
    second.insert(second.end(), clip.begin() + 30000, clip.begin() + 55000);
    const std::vector<float> p = vad.speech_probabilities(second.data(), static_cast<int64_t>(second.size()));
    std::copy(p.begin(), p.end(), want.begin() + from / 512);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace olvadin::speech::vad
