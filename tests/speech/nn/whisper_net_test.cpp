#include "speech/nn/whisper_net.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <functional>

#include "expect_throw.h"
#include "net_fixtures.h"
#include "tensor_diff.h"
#include "speech/device.h"
#include "speech/errors.h"
#include "testkit/ggml_writer.h"
#include "testkit/random_weights.h"

namespace olvadin::speech {
namespace {

using testing::micro_model;
using testing::read_f32;
using testing::read_json;

struct Reference {
    const char* model;
    const char* json;
    const char* prefix;  // of the .f32 outputs
};

const Reference kReferences[] = {
    {"whisper/micro-f16.bin", "whisper/reference.json", "whisper/speech-3s"},
    {"whisper/micro-q8_0.bin", "whisper/micro-q8_0.reference.json", "whisper/micro-q8_0.speech-3s"},
};

// Logits at the last prompt position, (n_vocab).
at::Tensor prompt_logits(const WhisperNet& net, const at::Tensor& audio, const std::vector<int>& prompt) {
    DecoderState state = net.begin(audio, 1);
    std::vector<int64_t> ids(prompt.begin(), prompt.end());
    at::Tensor hidden = net.forward(state, at::tensor(ids, at::kLong).view({1, -1}));
    return net.logits(hidden[0][-1]).cpu();
}

// The micro model's dimensions, for networks with random weights.
HParams micro_dimensions() { return *whisper_preset("micro"); }

using olvadin::testing::max_abs_diff;

// Encoder output and logits of both prompts against the reference, for the f16 file and
// the Q8_0 file (whose reference ran on the same dequantized weights, so float32 applies).
TEST(WhisperNetTest, MatchesReferenceOutputs) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const Reference& ref : kReferences) {
        SCOPED_TRACE(ref.model);
        const auto& model = micro_model(ref.model);
        const nlohmann::json& json = read_json(ref.json);
        const at::Tensor audio = model.net->encode(testing::speech_3s_mel());
        ASSERT_EQ(audio.sizes(), (at::IntArrayRef{1, 1500, 64}));
        const at::Tensor expected_audio = read_f32(std::string(ref.prefix) + ".encoder.f32", {1500, 64});
        EXPECT_LT(max_abs_diff(audio[0], expected_audio), 1e-3);

        for (const char* mode : {"notimestamps", "timestamps"}) {
            SCOPED_TRACE(mode);
            const auto prompt = json["logits"][mode]["prompt"].get<std::vector<int>>();
            const at::Tensor logits = prompt_logits(*model.net, audio, prompt);
            const at::Tensor expected =
                read_f32(std::string(ref.prefix) + ".logits-" + mode + ".f32", {51865});
            EXPECT_LT(max_abs_diff(logits, expected), 1e-3);
            EXPECT_EQ(logits.argmax().item<int64_t>(), json["logits"][mode]["top10"][0][0].get<int64_t>());
        }
    }
}

// Feeding tokens one at a time through the cache, with hypotheses duplicated and reordered
// in between, must give each row what a fresh pass over that row's whole sequence gives.
// float32 exactly. int8 within rounding: its steps keep the cache in bf16 and run our own
// attention kernels where the fresh pass keeps float32 keys and takes the library's bf16
// products, and a tiny difference can move an activation across a quantization step (up to
// 0.25 in logits of spread 3 seen; a wrong cache row gives 1.8 and more).
struct CachedCase {
    const char* compute_type;
    double tolerance;
};

class CachedDecoding : public ::testing::TestWithParam<CachedCase> {};

INSTANTIATE_TEST_SUITE_P(ComputeTypes, CachedDecoding,
                         ::testing::Values(CachedCase{"float32", 1e-4}, CachedCase{"int8", 0.5}),
                         [](const auto& info) { return std::string(info.param.compute_type); });

TEST_P(CachedDecoding, CachedBatchedDecodingEqualsFreshPasses) {
    OLVADIN_REQUIRE_FIXTURES();
    const WhisperNet& net = *micro_model("whisper/micro-f16.bin", GetParam().compute_type).net;
    c10::InferenceMode guard;
    const at::Tensor audio = net.encode(testing::speech_3s_mel());
    const std::vector<int> prompt = {50258, 50266, 50359};
    std::vector<std::vector<int>> rows(3, prompt);

    DecoderState state = net.begin(audio, 4);
    net.forward(state, at::tensor(std::vector<int64_t>{50258, 50266, 50359}).view({1, 3}));
    state.reorder({0, 0, 0});
    const std::vector<std::vector<int>> steps = {{50370, 50371, 50372}, {30372, 29604, 8595}, {49890, 11755, 50846}};
    const std::vector<std::vector<int64_t>> moves = {{0, 1, 2}, {2, 0, 0}, {1, 2, 1}};
    at::Tensor last;
    for (size_t s = 0; s < steps.size(); ++s) {
        std::vector<std::vector<int>> moved;
        for (int64_t src : moves[s]) moved.push_back(rows[src]);
        rows = moved;
        state.reorder(moves[s]);
        std::vector<int64_t> input;
        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].push_back(steps[s][r]);
            input.push_back(steps[s][r]);
        }
        last = net.logits(net.forward(state, at::tensor(input).view({3, 1})).select(1, 0));
    }
    EXPECT_EQ(state.length(), 6);
    auto expect_fresh = [&] {
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            const ForcedPass fresh = net.forced_pass(audio, rows[r], {});
            EXPECT_LT(max_abs_diff(last[r], fresh.logits[-1]), GetParam().tolerance);
        }
    };
    expect_fresh();

    // Fewer rows, out of order, then two tokens at once: the multi-token pass reads the rows
    // in order, so the cache is put back in order first.
    state.reorder({2, 0});
    rows = {rows[2], rows[0]};
    for (auto& row : rows) row.insert(row.end(), {440, 1234});
    const at::Tensor hidden = net.forward(state, at::tensor(std::vector<int64_t>{440, 1234, 440, 1234}).view({2, 2}));
    last = net.logits(hidden.select(1, 1));
    expect_fresh();
}

// A decoder state may take over the cache memory a finished one used (the next temperature of
// a window). Whatever a longer, different decode left there must not reach the next one.
TEST_P(CachedDecoding, ALaterStateReadsNothingAnEarlierOneLeft) {
    OLVADIN_REQUIRE_FIXTURES();
    const WhisperNet& net = *micro_model("whisper/micro-f16.bin", GetParam().compute_type).net;
    c10::InferenceMode guard;
    const at::Tensor audio = net.encode(testing::speech_3s_mel());
    auto decode = [&](int64_t first_token, int steps) {
        DecoderState state = net.begin(audio, 3);
        net.forward(state, at::tensor(std::vector<int64_t>{50258, 50266, 50359}).view({1, 3}));
        state.reorder({0, 0, 0});
        at::Tensor logits;
        for (int s = 0; s < steps; ++s) {
            const at::Tensor tokens = at::tensor(std::vector<int64_t>{first_token + s, first_token + 2 * s, 440}).view({3, 1});
            logits = net.logits(net.forward(state, tokens).select(1, 0));
            state.reorder({2, 0, 0});
        }
        return logits;
    };
    const at::Tensor first = decode(1000, 6);
    decode(7000, 20);
    EXPECT_TRUE(at::equal(decode(1000, 6), first));
}

// The forced pass keeps the chosen heads' cross-attention scores before softmax; the
// reference recorded them for the alignment of the 3 s clip (columns of real audio only).
TEST(WhisperNetTest, ForcedPassGivesCrossAttentionScores) {
    OLVADIN_REQUIRE_FIXTURES();
    const WhisperNet& net = *micro_model().net;
    const nlohmann::json& words = read_json("whisper/reference-words.json");
    const nlohmann::json& align = words["transcribe_3s_greedy_words"]["alignments"][0];
    const auto tokens = align["alignment_tokens"].get<std::vector<int>>();
    const auto text = align["text_tokens"].get<std::vector<int>>();
    const int columns = align["n_columns"].get<int>();

    const ForcedPass pass = net.forced_pass(net.encode(testing::speech_3s_mel()), tokens, {{1, 0}, {1, 1}});
    ASSERT_EQ(pass.cross_qk.sizes(), (at::IntArrayRef{2, int64_t(tokens.size()), 1500}));
    ASSERT_EQ(pass.logits.sizes(), (at::IntArrayRef{int64_t(tokens.size()), 51865}));
    const at::Tensor expected = read_f32("whisper/speech-3s.words-w0.qk.f32", {2, int64_t(tokens.size()), columns});
    EXPECT_LT(max_abs_diff(pass.cross_qk.narrow(2, 0, columns), expected), 1e-3);

    // Text-token probabilities over the ordinary vocabulary, as the aligner uses them.
    const at::Tensor probs = at::softmax(pass.logits.narrow(1, 0, 50257), -1);
    for (size_t k = 0; k < text.size(); ++k)
        EXPECT_NEAR(probs[3 + k][text[k]].item<double>(), align["token_probs"][k].get<double>(), 1e-4) << k;

    // Asking for the heads in the other order swaps the stacked scores.
    const ForcedPass swapped = net.forced_pass(net.encode(testing::speech_3s_mel()), tokens, {{1, 1}, {1, 0}});
    EXPECT_EQ(max_abs_diff(swapped.cross_qk[0], pass.cross_qk[1]), 0.0);
}

// Other compute types on the same weights: float16 on the CPU computes in float32; int8
// quantizes the linear layers, so its logits only come close.
TEST(WhisperNetTest, ComputeTypesOnCpu) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& f32 = micro_model();
    const at::Tensor mel = testing::speech_3s_mel();
    const std::vector<int> prompt = {50258, 50266, 50359};
    const at::Tensor audio = f32.net->encode(mel);
    const at::Tensor reference = prompt_logits(*f32.net, audio, prompt);

    const auto& f16 = micro_model("whisper/micro-f16.bin", "float16");
    EXPECT_EQ(f16.net->activation_dtype(), at::kFloat);
    EXPECT_EQ(max_abs_diff(prompt_logits(*f16.net, f16.net->encode(mel), prompt), reference), 0.0);

    const auto& q = micro_model("whisper/micro-f16.bin", "int8");
    const at::Tensor q_audio = q.net->encode(mel);
    const at::Tensor q_logits = prompt_logits(*q.net, q_audio, prompt);
    const double audio_err = max_abs_diff(q_audio, audio);
    const double max_err = max_abs_diff(q_logits, reference);
    const double mean_err = (q_logits - reference).abs().mean().item<double>();
    std::printf("int8 vs float32: encoder max %.4f, logits max %.4f mean %.4f (logit std %.2f)\n",
                audio_err, max_err, mean_err, reference.std().item<double>());
    EXPECT_LT(max_err, 0.5);
    EXPECT_LT(mean_err, 0.1);
    // The five most likely tokens stay the same set.
    auto top5 = [](const at::Tensor& t) {
        at::Tensor ids = std::get<0>(std::get<1>(t.topk(5)).sort()).contiguous();
        return std::vector<int64_t>(ids.data_ptr<int64_t>(), ids.data_ptr<int64_t>() + 5);
    };
    EXPECT_EQ(top5(q_logits), top5(reference));
}

TEST(WhisperNetTest, RejectsUnusableDeviceAndComputeType) {
    // Names are parsed once, with one wording for each kind of mistake.
    EXPECT_EQ(parse_device("cuda"), Device::cuda);
    EXPECT_EQ(parse_compute_type("int8"), ComputeType::int8);
    const struct {
        std::function<void()> parse;
        const char* message_part;
    } names[] = {
        {[] { parse_device("tpu"); }, "デバイス \"tpu\" は使用できません: \"cpu\" または \"cuda\""},
        {[] { parse_device("CPU"); }, "デバイス \"CPU\""},
        {[] { parse_compute_type("bfloat16"); }, "計算型 \"bfloat16\""},
        {[] { parse_compute_type(""); }, "\"int8\"、\"float16\"、\"float32\""},
    };
    for (const auto& n : names) EXPECT_THROW_WITH_MESSAGE(n.parse(), ComputeError, n.message_part);

    // A device that parses but is not there.
    if (!cuda_available()) {
        NetOptions options;
        options.device = Device::cuda;
        const HParams hp = micro_dimensions();
        const auto weights = random_whisper_weights(hp, 1);
        EXPECT_THROW_WITH_MESSAGE([&] { WhisperNet net(hp, weights, options); }(), ComputeError,
                                  "デバイス \"cuda\" を使用できません");
    }
}

TEST(WhisperNetTest, RejectsMissingOrMisshapenWeightsAndInputs) {
    const HParams hp = micro_dimensions();
    {
        auto weights = random_whisper_weights(hp, 2);
        weights.erase("decoder.blocks.1.cross_attn.value.bias");
        EXPECT_THROW_WITH_MESSAGE([&] { WhisperNet net(hp, weights); }(), ModelFileError, "\"decoder.blocks.1.cross_attn.value.bias\" がありません");
    }
    {
        auto weights = random_whisper_weights(hp, 2);
        weights["encoder.blocks.0.mlp.0.weight"] = at::zeros({64, 256});
        try {
            WhisperNet net(hp, weights);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& e) {
            EXPECT_NE(std::string(e.what()).find("(64, 256) です（期待値は (256, 64)）"), std::string::npos)
                << e.what();
        }
    }

    const WhisperNet net(hp, random_whisper_weights(hp, 3));
    EXPECT_THROW_WITH_MESSAGE(net.encode(at::zeros({80, 2999})), ComputeError, "(80, 2999)");
    DecoderState state = net.begin(at::zeros({1500, 64}), 2);
    for (const auto& [tokens, part] : std::vector<std::pair<at::Tensor, std::string>>{
             {at::full({1, 1}, 51865, at::kLong), "トークン ID 51865"},
             {at::zeros({2, 1}, at::kLong), "(2, 1)"},
             {at::zeros({1, 449}, at::kLong), "上限 448"}}) {
        EXPECT_THROW_WITH_MESSAGE(net.forward(state, tokens), ComputeError, part);
    }
    EXPECT_THROW(state.reorder({0, 0, 0}), ComputeError);  // beyond the batch given to begin()
    EXPECT_THROW(state.reorder({1}), ComputeError);        // row 1 does not exist yet
}

}  // namespace
}  // namespace olvadin::speech
