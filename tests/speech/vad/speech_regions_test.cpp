#include "speech/vad/speech_regions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "fixtures.h"
#include "vad_reference.h"

namespace olvadin::speech::vad {
namespace {

using olvadin::testing::fixture;

std::vector<SpeechRegion> regions_from_json(const nlohmann::json& j) {
    std::vector<SpeechRegion> out;
    for (const auto& seg : j) out.push_back({seg[0], seg[1]});
    return out;
}

// Expands [value, count] runs into one probability per chunk.
std::vector<float> expand(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> out;
    for (const auto& [value, count] : runs) out.insert(out.end(), static_cast<size_t>(count), value);
    return out;
}

// The reference probabilities of the test clip give the reference regions for every parameter set.
TEST(SpeechRegions, ReferenceClipForEveryParameterSet) {
    OLVADIN_REQUIRE_FIXTURES();
    const nlohmann::json ref = vad_reference();
    const int64_t num_samples = ref["wav_num_samples"];
    for (const auto& [version, model] : ref["models"].items()) {
        const std::vector<float> probs = model["probs"].get<std::vector<float>>();
        ASSERT_EQ(static_cast<int64_t>(probs.size()), (num_samples + 511) / 512);
        for (const auto& [name, set] : model["get_speech_timestamps"].items())
            EXPECT_EQ(find_speech_regions(probs, num_samples, params_from_json(set["params"])),
                      regions_from_json(set["segments_samples"]))
                << version << " " << name;
    }
}

// Hand-made probability sequences: blips, gaps, hysteresis, the ends of the audio, long speech
// split at pauses in both modes, hard cuts, gap sharing and the seconds output.
TEST(SpeechRegions, SyntheticReferenceCases) {
    OLVADIN_REQUIRE_FIXTURES();
    const nlohmann::json ref = vad_reference();
    ASSERT_FALSE(ref["synthetic_postprocessing_cases"].empty());
    for (const auto& c : ref["synthetic_postprocessing_cases"]) {
        std::vector<float> probs;
        for (const auto& run : c["probs_rle"])
            probs.insert(probs.end(), run[1].get<size_t>(), run[0].get<float>());
        const int64_t num_samples = c["audio_num_samples"];
        const SpeechRegionParams params = params_from_json(c["params"]);
        const std::vector<SpeechRegion> regions = find_speech_regions(probs, num_samples, params);
        if (c["params"].value("return_seconds", false)) {
            std::vector<SpeechRegionSeconds> want;
            for (const auto& seg : c["segments"]) want.push_back({seg[0], seg[1]});
            EXPECT_EQ(to_seconds(regions, num_samples, params), want) << c["name"];
        } else {
            EXPECT_EQ(regions, regions_from_json(c["segments"])) << c["name"];
        }
    }
}

// Cases of our own: the silence floor, an explicit silence threshold and the transcription preset.
TEST(SpeechRegions, OwnCases) {
    SpeechRegionParams low = {};
    low.threshold = 0.1;  // silence below max(0.1 - 0.15, 0.01) = 0.01
    SpeechRegionParams explicit_neg = low;
    explicit_neg.neg_threshold = 0.03;
    const SpeechRegionParams tr = SpeechRegionParams::transcription();
    const auto gap_of = [](int silent_chunks) {
        return expand({{0.0f, 10}, {0.9f, 20}, {0.0f, silent_chunks}, {0.9f, 20}, {0.0f, 70}});
    };
    const struct {
        const char* name;
        std::vector<float> probs;
        SpeechRegionParams params;
        std::vector<SpeechRegion> want;
    } cases[] = {
        {"0.02 is not silence at threshold 0.1",
         expand({{0.0f, 10}, {0.9f, 20}, {0.02f, 10}, {0.9f, 20}, {0.0f, 10}}), low, {{4640, 31200}}},
        {"explicit silence threshold 0.03",
         expand({{0.0f, 10}, {0.9f, 20}, {0.02f, 10}, {0.9f, 20}, {0.0f, 10}}), explicit_neg,
         {{4640, 15840}, {20000, 31200}}},
        // 2 s of silence is 62.5 chunks: 63 silent chunks are bridged, 64 split.
        {"transcription: 63-chunk gap bridged", gap_of(63), tr, {{0, 64256}}},
        {"transcription: 64-chunk gap splits", gap_of(64), tr, {{0, 21760}, {41728, 64768}}},
        {"transcription: a single chunk is kept", expand({{0.0f, 100}, {0.9f, 1}, {0.0f, 100}}), tr,
         {{44800, 58112}}},
        {"no probabilities", {}, {}, {}},
        {"never loud", expand({{0.49f, 40}}), {}, {}},
    };
    for (const auto& c : cases) {
        const auto num_samples = static_cast<int64_t>(c.probs.size()) * 512;
        EXPECT_EQ(find_speech_regions(c.probs, num_samples, c.params), c.want) << c.name;
    }
}

TEST(SpeechRegions, TranscriptionPreset) {
    const SpeechRegionParams p = SpeechRegionParams::transcription();
    EXPECT_EQ(p.threshold, 0.5);
    EXPECT_EQ(p.min_silence_ms, 2000.0);
    EXPECT_EQ(p.speech_pad_ms, 400.0);
    EXPECT_EQ(p.min_speech_ms, 0.0);
    EXPECT_TRUE(std::isinf(p.max_speech_s));
}

// Rounding follows the binary value (0.05 is slightly above a half), exact halves go to even,
// and the end never passes the audio.
TEST(SpeechRegions, SecondsRounding) {
    const std::vector<SpeechRegion> regions = {{800, 4000}, {5600, 12000}, {12001, 20180}};
    const std::vector<SpeechRegionSeconds> want = {{0.1, 0.2}, {0.3, 0.8}, {0.8, 20180 / 16000.0}};
    EXPECT_EQ(to_seconds(regions, 20180), want);
    SpeechRegionParams two = {};
    two.seconds_decimals = 2;
    const std::vector<SpeechRegionSeconds> want2 = {{0.05, 0.25}, {0.35, 0.75}, {0.75, 1.26}};
    EXPECT_EQ(to_seconds(regions, 20180, two), want2);
}

}  // namespace
}  // namespace olvadin::speech::vad
