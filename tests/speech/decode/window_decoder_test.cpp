#include "speech/decode/window_decoder.h"

#include <gtest/gtest.h>

#include "expect_throw.h"

#include <cmath>

#include "../nn/net_fixtures.h"
#include "speech/errors.h"

namespace olvadin::speech {
namespace {

using testing::micro_model;
using testing::read_json;

struct Window {
    const char* key;  // decode group in the reference files
    nn::Tensor (*mel)();
};

const Window kWindows[] = {
    {"decode_3s_first_window", testing::speech_3s_mel},
    {"decode_3s_first_window_floor_tail", testing::speech_3s_mel_floor_tail},
};

struct Search {
    const char* key;  // decode name in the reference files
    int beam_size;
    bool without_timestamps;
};

const Search kSearches[] = {
    {"greedy_timestamps", 1, false},
    {"beam5_timestamps", 5, false},
    {"greedy_notimestamps", 1, true},
    {"beam5_notimestamps", 5, true},
};

void expect_matches(const DecodeResult& got, const nlohmann::json& want) {
    EXPECT_EQ(got.tokens, want["tokens"].get<std::vector<int>>());
    EXPECT_EQ(got.text, want["text"].get<std::string>());
    EXPECT_NEAR(got.sum_logprob, want["sum_logprob"].get<double>(), 1e-3);
    EXPECT_NEAR(got.avg_logprob, want["avg_logprob"].get<double>(), 1e-4);
    const double no_speech = want["no_speech_prob"].get<double>();
    EXPECT_NEAR(got.no_speech_prob, no_speech, no_speech * 1e-3);
    EXPECT_DOUBLE_EQ(got.compression_ratio, want["compression_ratio"].get<double>());
    EXPECT_EQ(got.temperature, 0.0);
}

// Every search of both first windows, for the f16 file and the Q8_0 file (whose reference
// used the same dequantized weights): token ids exact, scores close.
TEST(WindowDecoderTest, ReproducesReferenceDecodes) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const auto& [file, json] : {std::pair{"whisper/micro-f16.bin", "whisper/reference.json"},
                                     std::pair{"whisper/micro-q8_0.bin", "whisper/micro-q8_0.reference.json"}}) {
        const auto& model = micro_model(file);
        const nlohmann::json& ref = read_json(json);
        for (const Window& window : kWindows) {
            const nn::Tensor audio = model.net->encode(window.mel());
            for (const Search& search : kSearches) {
                SCOPED_TRACE(std::string(file) + " " + window.key + " " + search.key);
                DecodeOptions options;
                options.beam_size = search.beam_size;
                options.without_timestamps = search.without_timestamps;
                expect_matches(decode_window(*model.net, model.tokenizer, audio, options),
                               ref[window.key][search.key]);
            }
        }
    }
}

// At a temperature near zero, sampling picks the arg-max every time, so best-of-5 sampling
// must give the greedy decode; a real temperature is reproducible for a seed.
TEST(WindowDecoderTest, SamplingIsSeededAndTendsToGreedy) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& model = micro_model();
    const nn::Tensor audio = model.net->encode(testing::speech_3s_mel());
    const nlohmann::json& greedy = read_json("whisper/reference.json")["decode_3s_first_window"]["greedy_timestamps"];

    DecodeOptions cold;
    cold.temperature = 1e-4;
    const DecodeResult near_greedy = decode_window(*model.net, model.tokenizer, audio, cold);
    EXPECT_EQ(near_greedy.tokens, greedy["tokens"].get<std::vector<int>>());
    EXPECT_NEAR(near_greedy.sum_logprob, greedy["sum_logprob"].get<double>(), 1e-3);
    EXPECT_EQ(near_greedy.temperature, 1e-4);

    DecodeOptions warm;
    warm.temperature = 1.0;
    warm.seed = 42;
    const DecodeResult a = decode_window(*model.net, model.tokenizer, audio, warm);
    const DecodeResult b = decode_window(*model.net, model.tokenizer, audio, warm);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.sum_logprob, b.sum_logprob);
    // Sampled tokens still obey the timestamp rules: a first timestamp within 1 s, and
    // timestamps that never go back.
    ASSERT_FALSE(a.tokens.empty());
    EXPECT_GE(a.tokens[0], 50364);
    EXPECT_LE(a.tokens[0], 50414);
    int last = 0;
    for (int id : a.tokens)
        if (id >= 50364) {
            EXPECT_GE(id, last);
            last = id;
        }
}

TEST(WindowDecoderTest, StopsAtTheSampleLimit) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& model = micro_model();
    const nn::Tensor audio = model.net->encode(testing::speech_3s_mel());
    const auto full = read_json("whisper/reference.json")["decode_3s_first_window"]["greedy_timestamps"]["tokens"]
                          .get<std::vector<int>>();
    DecodeOptions options;
    options.beam_size = 1;
    options.sample_len = 5;
    const DecodeResult cut = decode_window(*model.net, model.tokenizer, audio, options);
    EXPECT_EQ(cut.tokens, std::vector<int>(full.begin(), full.begin() + 5));
    EXPECT_DOUBLE_EQ(cut.avg_logprob, cut.sum_logprob / 6);

    options.beam_size = 5;  // unfinished beams are ranked when none finished
    EXPECT_EQ(decode_window(*model.net, model.tokenizer, audio, options).tokens.size(), 5u);
}

TEST(WindowDecoderTest, BuildsThePrompt) {
    OLVADIN_REQUIRE_FIXTURES();
    const Tokenizer& tokenizer = micro_model().tokenizer;
    DecodeOptions options;
    EXPECT_EQ(initial_tokens(tokenizer, options, 448), (std::vector<int>{50258, 50266, 50359}));
    options.without_timestamps = true;
    options.language = "en";
    EXPECT_EQ(initial_tokens(tokenizer, options, 448), (std::vector<int>{50258, 50259, 50359, 50363}));

    // Previous text is cut to its last n_text_ctx / 2 - 1 tokens.
    options = DecodeOptions();
    for (int i = 0; i < 300; ++i) options.previous_tokens.push_back(i);
    const std::vector<int> prompt = initial_tokens(tokenizer, options, 448);
    ASSERT_EQ(prompt.size(), 1u + 223u + 3u);
    EXPECT_EQ(prompt[0], 50361);
    EXPECT_EQ(prompt[1], 300 - 223);
    EXPECT_EQ(prompt[223], 299);
    EXPECT_EQ(prompt[224], 50258);

    options.language = "xx";
    EXPECT_THROW_WITH_MESSAGE(initial_tokens(tokenizer, options, 448), ComputeError, "言語コード \"xx\"");
}

// A previous-text prompt shifts the positions and changes the decode, but the decode still
// runs to a clean end inside the text context.
TEST(WindowDecoderTest, DecodesAfterALongPrompt) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& model = micro_model();
    const nn::Tensor audio = model.net->encode(testing::speech_3s_mel());
    DecodeOptions options;
    options.beam_size = 5;
    for (int i = 0; i < 230; ++i) options.previous_tokens.push_back(29604);
    const DecodeResult result = decode_window(*model.net, model.tokenizer, audio, options);
    EXPECT_LE(result.tokens.size(), 224u);
    EXPECT_TRUE(std::isfinite(result.avg_logprob));
}

}  // namespace
}  // namespace olvadin::speech
