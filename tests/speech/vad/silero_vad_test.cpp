#include "speech/vad/silero_vad.h"

#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "vad_reference.h"
#include "speech/errors.h"
#include "speech/vad/speech_regions.h"

namespace olvadin::speech::vad {
namespace {

using olvadin::testing::fixture;
using ::testing::HasSubstr;

std::vector<char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The test clip is 16-bit PCM mono at 16 kHz; walks the RIFF chunks to its "data" chunk.
std::vector<float> read_pcm16_wav(const std::filesystem::path& path) {
    const std::vector<char> bytes = read_bytes(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        throw std::runtime_error("not a WAV file: " + path.string());
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = le32(bytes.data() + pos + 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<float> out(count);
            for (size_t i = 0; i < count; ++i) {
                int16_t s;
                std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path.string());
}

class SileroVadReference : public ::testing::TestWithParam<std::string> {};

// Every chunk of the test clip matches the reference module, and the regions found from our
// probabilities are the reference regions for each parameter set.
TEST_P(SileroVadReference, MatchesReferenceProbabilitiesAndRegions) {
    OLVADIN_REQUIRE_FIXTURES();
    const nlohmann::json ref = vad_reference();
    const nlohmann::json& model = ref["models"][GetParam()];
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    ASSERT_EQ(audio.size(), ref["wav_num_samples"].get<size_t>());

    const SileroVad vad(fixture("engine-facts/" + model["jit_file"].get<std::string>()));
    const std::vector<float> probs = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    const std::vector<double> expected = model["probs"];
    ASSERT_EQ(probs.size(), expected.size());
    double worst = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        // LibTorch's kernels differ a little between CPUs (1.1e-5 seen on one); the regions
        // below are compared exactly.
        EXPECT_NEAR(probs[i], expected[i], 5e-5) << "chunk " << i;
        worst = std::max(worst, std::abs(probs[i] - expected[i]));
    }
    char worst_text[32];
    std::snprintf(worst_text, sizeof worst_text, "%.3g", worst);
    RecordProperty("max_abs_difference", worst_text);

    for (const auto& [name, set] : model["get_speech_timestamps"].items()) {
        std::vector<SpeechRegion> want;
        for (const auto& seg : set["segments_samples"]) want.push_back({seg[0], seg[1]});
        EXPECT_EQ(find_speech_regions(probs, static_cast<int64_t>(audio.size()), params_from_json(set["params"])),
                  want)
            << name;
    }

    // The state starts over on every call.
    EXPECT_EQ(vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size())), probs);
}

// A caller that runs LibTorch with two threads gets the same numbers and keeps its setting.
TEST(SileroVad, LeavesTheCallersThreadSettingAlone) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    const std::vector<float> one = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    const int before = at::get_num_threads();
    at::set_num_threads(2);
    const std::vector<float> two = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    EXPECT_EQ(at::get_num_threads(), 2);
    at::set_num_threads(before);
    EXPECT_EQ(two, one);
}

INSTANTIATE_TEST_SUITE_P(Versions, SileroVadReference, ::testing::Values("v6.2.1", "v5.1.2"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

// Silence, a partial chunk and nothing at all: the right number of probabilities, no speech.
TEST(SileroVad, SilenceAndShortInputsGiveNoSpeech) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const struct {
        int64_t num_samples;
        size_t num_probs;
    } cases[] = {{0, 0}, {1, 1}, {300, 1}, {512, 1}, {513, 2}, {3 * 16000, 94}};
    for (const auto& c : cases) {
        const std::vector<float> zeros(static_cast<size_t>(c.num_samples), 0.0f);
        const std::vector<float> probs = vad.speech_probabilities(zeros.data(), c.num_samples);
        ASSERT_EQ(probs.size(), c.num_probs) << c.num_samples;
        for (float p : probs) EXPECT_LT(p, 0.5f) << c.num_samples;
        EXPECT_TRUE(find_speech_regions(probs, c.num_samples).empty()) << c.num_samples;
        EXPECT_TRUE(find_speech_regions(probs, c.num_samples, SpeechRegionParams::transcription()).empty())
            << c.num_samples;
    }
    EXPECT_TRUE(vad.speech_probabilities(nullptr, 0).empty());
}

// A speech chunk's probability depends on the chunk and the 64 samples before it, not on how
// much audio follows: a prefix cut at a chunk border gives the same leading probabilities.
TEST(SileroVad, PrefixGivesSameLeadingProbabilities) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    const std::vector<float> full = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    const std::vector<float> prefix = vad.speech_probabilities(audio.data(), 70 * 512);
    ASSERT_EQ(prefix.size(), 70u);
    for (size_t i = 0; i < prefix.size(); ++i) EXPECT_NEAR(prefix[i], full[i], 1e-6) << "chunk " << i;
}

TEST(SileroVad, BadModelFilesNameTheFile) {
    OLVADIN_REQUIRE_FIXTURES();
    olvadin::testing::ScratchDir dir;
    const std::vector<char> jit = read_bytes(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const auto write = [&](const std::string& name, const char* data, size_t size) {
        std::ofstream(dir / name, std::ios::binary).write(data, static_cast<std::streamsize>(size));
        return dir / name;
    };
    const std::string text = "not a model\n";
    const struct {
        std::filesystem::path file;
        std::string message_part;
    } cases[] = {
        {dir / "missing.jit", "見つかりません"},
        {dir.path(), "見つかりません"},
        {write("empty.jit", "", 0), "読み込めません"},
        {write("text.jit", text.data(), text.size()), "読み込めません"},
        {write("truncated.jit", jit.data(), jit.size() / 2), "読み込めません"},
        // The same weights in another container format.
        {fixture("engine-facts/silero_vad_v6.2.1_16k.safetensors"), "読み込めません"},
    };
    for (const auto& c : cases) {
        try {
            SileroVad vad(c.file);
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.file.string()));
            EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << e.what();
        }
    }
}

}  // namespace
}  // namespace olvadin::speech::vad
