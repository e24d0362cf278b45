#include "speech/nn/whisper_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "expect_throw.h"
#include "net_fixtures.h"
#include "tensor_diff.h"
#include "speech/device.h"
#include "speech/errors.h"
#include "testkit/ggml_writer.h"
#include "testkit/random_weights.h"

namespace olvadin::speech {
namespace {

using nn::Tensor;
using testing::micro_model;
using testing::read_f32;
using testing::read_json;
using testing::token_ids;

struct Reference {
    const char* model;
    const char* json;
    const char* prefix;  // of the .f32 outputs
};

const Reference kReferences[] = {
    {"whisper/micro-f16.bin", "whisper/reference.json", "whisper/speech-3s"},
    {"whisper/micro-q8_0.bin", "whisper/micro-q8_0.reference.json", "whisper/micro-q8_0.speech-3s"},
};

// The hidden states of each row's last position: (batch, T, d) -> (batch, d), a copy.
Tensor last_positions(const Tensor& hidden) {
    const int64_t batch = hidden.size(0), t = hidden.size(1);
    Tensor out = Tensor::empty({batch, hidden.size(2)});
    for (int64_t b = 0; b < batch; ++b) out[b].copy_from(hidden[b][t - 1]);
    return out;
}

// Logits at the last prompt position, (n_vocab).
Tensor prompt_logits(const WhisperNet& net, const Tensor& audio, const std::vector<int>& prompt) {
    DecoderState state = net.begin(audio, 1);
    const std::vector<int64_t> ids(prompt.begin(), prompt.end());
    return net.logits(last_positions(net.forward(state, ids))[0]);
}

// The leading `columns` of the last dimension, (..., n) -> (..., columns), a copy.
Tensor leading_columns(const Tensor& t, int64_t columns) {
    const int64_t n = t.size(-1), rows = t.numel() / n;
    nn::Shape shape = t.shape();
    shape.back() = columns;
    Tensor out = Tensor::empty(shape);
    for (int64_t r = 0; r < rows; ++r)
        std::copy_n(t.data<float>() + r * n, columns, out.data<float>() + r * columns);
    return out;
}

// Indices of the k largest values, in ascending index order.
std::vector<int64_t> top_ids(const Tensor& row, int k) {
    const float* v = row.data<float>();
    std::vector<int64_t> ids(static_cast<size_t>(row.numel()));
    std::iota(ids.begin(), ids.end(), 0);
    std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), [v](int64_t a, int64_t b) { return v[a] > v[b]; });
    ids.resize(static_cast<size_t>(k));
    std::sort(ids.begin(), ids.end());
    return ids;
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
        const Tensor audio = model.net->encode(testing::speech_3s_mel());
        ASSERT_EQ(audio.shape(), (nn::Shape{1, 1500, 64}));
        ASSERT_EQ(audio.dtype(), nn::DType::f32);
        const Tensor expected_audio = read_f32(std::string(ref.prefix) + ".encoder.f32", {1500, 64});
        EXPECT_LT(max_abs_diff(audio[0], expected_audio), 1e-3);

        for (const char* mode : {"notimestamps", "timestamps"}) {
            SCOPED_TRACE(mode);
            const auto prompt = json["logits"][mode]["prompt"].get<std::vector<int>>();
            const Tensor logits = prompt_logits(*model.net, audio, prompt);
            ASSERT_EQ(logits.shape(), (nn::Shape{51865}));
            const Tensor expected = read_f32(std::string(ref.prefix) + ".logits-" + mode + ".f32", {51865});
            EXPECT_LT(max_abs_diff(logits, expected), 1e-3);
            const float* v = logits.data<float>();
            EXPECT_EQ(std::max_element(v, v + logits.numel()) - v, json["logits"][mode]["top10"][0][0].get<int64_t>());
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
    const Tensor audio = net.encode(testing::speech_3s_mel());
    const std::vector<int> prompt = {50258, 50266, 50359};
    std::vector<std::vector<int>> rows(3, prompt);

    DecoderState state = net.begin(audio, 4);
    net.forward(state, token_ids({50258, 50266, 50359}));
    state.reorder({0, 0, 0});
    const std::vector<std::vector<int>> steps = {{50370, 50371, 50372}, {30372, 29604, 8595}, {49890, 11755, 50846}};
    const std::vector<std::vector<int64_t>> moves = {{0, 1, 2}, {2, 0, 0}, {1, 2, 1}};
    Tensor last;  // (rows, n_vocab)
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
        // One step fed as a (3, 1) tensor, the next as ids row after row: both ways in.
        const Tensor hidden = s % 2 ? net.forward(state, input) : net.forward(state, token_ids(input, 3));
        ASSERT_EQ(hidden.shape(), (nn::Shape{3, 1, 64}));
        last = net.logits(last_positions(hidden));
    }
    EXPECT_EQ(state.length(), 6);
    auto expect_fresh = [&] {
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(r);
            const ForcedPass fresh = net.forced_pass(audio, rows[r], {});
            EXPECT_LT(max_abs_diff(last[int64_t(r)], fresh.logits[fresh.logits.size(0) - 1]), GetParam().tolerance);
        }
    };
    expect_fresh();

    // Fewer rows, out of order, then two tokens at once: the multi-token pass reads the rows
    // in order, so the cache is put back in order first.
    state.reorder({2, 0});
    rows = {rows[2], rows[0]};
    for (auto& row : rows) row.insert(row.end(), {440, 1234});
    const Tensor hidden = net.forward(state, std::vector<int64_t>{440, 1234, 440, 1234});
    ASSERT_EQ(hidden.shape(), (nn::Shape{2, 2, 64}));
    last = net.logits(last_positions(hidden));
    expect_fresh();
}

// A decoder state may take over the cache memory a finished one used (the next temperature of
// a window). Whatever a longer, different decode left there must not reach the next one.
TEST_P(CachedDecoding, ALaterStateReadsNothingAnEarlierOneLeft) {
    OLVADIN_REQUIRE_FIXTURES();
    const WhisperNet& net = *micro_model("whisper/micro-f16.bin", GetParam().compute_type).net;
    const Tensor audio = net.encode(testing::speech_3s_mel());
    auto decode = [&](int64_t first_token, int steps) {
        DecoderState state = net.begin(audio, 3);
        net.forward(state, token_ids({50258, 50266, 50359}));
        state.reorder({0, 0, 0});
        Tensor logits;
        for (int s = 0; s < steps; ++s) {
            const std::vector<int64_t> tokens = {first_token + s, first_token + 2 * s, 440};
            logits = net.logits(last_positions(net.forward(state, tokens)));
            state.reorder({2, 0, 0});
        }
        return logits;
    };
    const Tensor first = decode(1000, 6);
    decode(7000, 20);
    const Tensor again = decode(1000, 6);
    ASSERT_EQ(again.shape(), first.shape());
    EXPECT_EQ(max_abs_diff(again, first), 0.0);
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
    const int64_t n_tokens = static_cast<int64_t>(tokens.size());

    const ForcedPass pass = net.forced_pass(net.encode(testing::speech_3s_mel()), tokens, {{1, 0}, {1, 1}});
    ASSERT_EQ(pass.cross_qk.shape(), (nn::Shape{2, n_tokens, 1500}));
    ASSERT_EQ(pass.logits.shape(), (nn::Shape{n_tokens, 51865}));
    ASSERT_EQ(pass.hidden.shape(), (nn::Shape{n_tokens, 64}));
    const Tensor expected = read_f32("whisper/speech-3s.words-w0.qk.f32", {2, n_tokens, columns});
    EXPECT_LT(max_abs_diff(leading_columns(pass.cross_qk, columns), expected), 1e-3);

    // Text-token probabilities over the ordinary vocabulary, as the aligner uses them: a
    // softmax over the first 50257 logits, in double.
    for (size_t k = 0; k < text.size(); ++k) {
        const float* row = pass.logits[3 + int64_t(k)].data<float>();
        const double top = *std::max_element(row, row + 50257);
        double sum = 0.0;
        for (int j = 0; j < 50257; ++j) sum += std::exp(double(row[j]) - top);
        EXPECT_NEAR(std::exp(double(row[text[k]]) - top) / sum, align["token_probs"][k].get<double>(), 1e-4) << k;
    }

    // Without logits the hidden states stay the same, and asking for the heads in the other
    // order swaps the stacked scores.
    const ForcedPass swapped = net.forced_pass(net.encode(testing::speech_3s_mel()), tokens, {{1, 1}, {1, 0}}, false);
    EXPECT_FALSE(swapped.logits.defined());
    EXPECT_EQ(max_abs_diff(swapped.hidden, pass.hidden), 0.0);
    EXPECT_EQ(max_abs_diff(swapped.cross_qk[0], pass.cross_qk[1]), 0.0);
    EXPECT_EQ(max_abs_diff(swapped.cross_qk[1], pass.cross_qk[0]), 0.0);
}

// Other compute types on the same weights: float16 on the CPU builds the float32 network, so
// its logits are identical; int8 quantizes the linear layers, so its logits only come close.
TEST(WhisperNetTest, ComputeTypesOnCpu) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& f32 = micro_model();
    const Tensor mel = testing::speech_3s_mel();
    const std::vector<int> prompt = {50258, 50266, 50359};
    const Tensor audio = f32.net->encode(mel);
    const Tensor reference = prompt_logits(*f32.net, audio, prompt);

    const auto& f16 = micro_model("whisper/micro-f16.bin", "float16");
    EXPECT_EQ(max_abs_diff(prompt_logits(*f16.net, f16.net->encode(mel), prompt), reference), 0.0);

    const auto& q = micro_model("whisper/micro-f16.bin", "int8");
    const Tensor q_audio = q.net->encode(mel);
    const Tensor q_logits = prompt_logits(*q.net, q_audio, prompt);
    const double audio_err = max_abs_diff(q_audio, audio);
    const double max_err = max_abs_diff(q_logits, reference);
    const int64_t n = reference.numel();
    const float* got = q_logits.data<float>();
    const float* want = reference.data<float>();
    double abs_sum = 0.0, sum = 0.0, square_sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        abs_sum += std::fabs(double(got[i]) - double(want[i]));
        sum += want[i];
        square_sum += double(want[i]) * want[i];
    }
    const double mean_err = abs_sum / double(n);
    const double logit_std = std::sqrt((square_sum - sum * sum / double(n)) / double(n - 1));
    std::printf("int8 vs float32: encoder max %.4f, logits max %.4f mean %.4f (logit std %.2f)\n",
                audio_err, max_err, mean_err, logit_std);
    EXPECT_LT(max_err, 0.5);
    EXPECT_LT(mean_err, 0.1);
    // The five most likely tokens stay the same set, but for near ties at the edge: a token may
    // swap places with one whose float32 logit is within a quarter logit of the fifth's (three
    // tokens lie within 0.12 of the fifth here, and one of them swaps in). A broken layer
    // scrambles the set outright.
    constexpr double kNearTie = 0.25;
    const std::vector<int64_t> want_top = top_ids(reference, 5), got_top = top_ids(q_logits, 5);
    float fifth = std::numeric_limits<float>::max();
    for (int64_t id : want_top) fifth = std::min(fifth, want[id]);
    for (int64_t id : got_top) {
        if (std::find(want_top.begin(), want_top.end(), id) == want_top.end()) {
            EXPECT_GT(want[id], fifth - kNearTie) << "int8 ranks token " << id << " in its top five";
        }
    }
    for (int64_t id : want_top) {
        if (std::find(got_top.begin(), got_top.end(), id) == got_top.end()) {
            EXPECT_LT(want[id], fifth + kNearTie) << "int8 drops token " << id << " from its top five";
        }
    }
}

// The journal's key leaves the thread counts out because they do not change a single bit:
// every split of the work (OpenMP's over the encoder's rows and heads, oneDNN's over the
// products' blocks, the decoder team's over columns and heads) computes each number whole on
// one thread. Real dimensions (tiny's), so that the library's products split as they do for
// real; a beam's rows after a reorder, and a forced pass with its cross-attention scores.
TEST(WhisperNetTest, ThreadCountsGiveTheSameBits) {
    const HParams hp = whisper_dimensions("tiny");
    const std::map<std::string, Tensor> weights = random_whisper_weights(hp, 11);
    Tensor mel = Tensor::empty({hp.n_mels, 2 * hp.n_audio_ctx});
    for (int64_t i = 0; i < mel.numel(); ++i) mel.data<float>()[i] = float((i * 7919) % 2001) / 1000.0f - 1.0f;
    struct Outputs {
        Tensor audio, step_logits, forced_logits, forced_qk;
    };
    const auto run = [&](ComputeType type, int threads, int decoder_threads) {
        NetOptions options;
        options.compute_type = type;
        options.num_threads = threads;
        options.decoder_threads = decoder_threads;
        const WhisperNet net(hp, weights, options);
        Outputs out;
        out.audio = net.encode(mel);
        DecoderState state = net.begin(out.audio, 5);
        net.forward(state, std::vector<int64_t>{50258, 50266, 50359});
        state.reorder({0, 0, 0, 0, 0});
        Tensor hidden;
        for (int64_t step = 0; step < 3; ++step) {
            hidden = net.forward(state, std::vector<int64_t>{100 + step, 200, 300 + step, 400, 500});
            state.reorder({1, 0, 2, 2, 4});
        }
        out.step_logits = net.logits(hidden);
        const ForcedPass forced = net.forced_pass(out.audio, {50258, 50266, 50359, 100, 200, 300}, {{0, 1}, {3, 5}});
        out.forced_logits = forced.logits;
        out.forced_qk = forced.cross_qk;
        return out;
    };
    const auto same_bits = [](const Tensor& a, const Tensor& b) {
        return a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
    };
    for (const ComputeType type : {ComputeType::float32, ComputeType::int8}) {
        const Outputs one = run(type, 1, 1);
        for (const auto& [threads, decoder_threads] : {std::pair{2, 2}, {3, 3}, {7, 4}}) {
            SCOPED_TRACE(std::string(compute_type_name(type)) + " on " + std::to_string(threads) + " threads, " +
                         std::to_string(decoder_threads) + " in the decoder's team");
            const Outputs more = run(type, threads, decoder_threads);
            EXPECT_TRUE(same_bits(more.audio, one.audio));
            EXPECT_TRUE(same_bits(more.step_logits, one.step_logits));
            EXPECT_TRUE(same_bits(more.forced_logits, one.forced_logits));
            EXPECT_TRUE(same_bits(more.forced_qk, one.forced_qk));
        }
    }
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

    // A device that parses but that this engine cannot run on.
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
        weights["encoder.blocks.0.mlp.0.weight"] = Tensor::zeros({64, 256});
        EXPECT_THROW_WITH_MESSAGE([&] { WhisperNet net(hp, weights); }(), ModelFileError,
                                  "(64, 256) です（期待値は (256, 64)）");
    }

    const WhisperNet net(hp, random_whisper_weights(hp, 3));
    EXPECT_THROW_WITH_MESSAGE(net.encode(Tensor::zeros({80, 2999})), ComputeError, "(80, 2999)");
    DecoderState state = net.begin(Tensor::zeros({1500, 64}), 2);
    auto filled = [](nn::Shape shape, int64_t id) {
        Tensor t = Tensor::empty(std::move(shape), nn::DType::i64);
        std::fill_n(t.data<int64_t>(), t.numel(), id);
        return t;
    };
    for (const auto& [tokens, part] : std::vector<std::pair<Tensor, std::string>>{
             {filled({1, 1}, 51865), "トークン ID 51865"},
             {filled({2, 1}, 0), "(2, 1)"},
             {filled({1, 449}, 0), "上限 448"}}) {
        EXPECT_THROW_WITH_MESSAGE(net.forward(state, tokens), ComputeError, part);
    }
    EXPECT_THROW_WITH_MESSAGE(net.forward(state, std::vector<int64_t>{-1}), ComputeError, "トークン ID -1");
    EXPECT_THROW(state.reorder({0, 0, 0}), ComputeError);  // beyond the batch given to begin()
    EXPECT_THROW(state.reorder({1}), ComputeError);        // row 1 does not exist yet
    // Ids laid out row after row must fill every row of the batch.
    state.reorder({0, 0});
    EXPECT_THROW(net.forward(state, std::vector<int64_t>{440, 1234, 440}), ComputeError);
    EXPECT_EQ(state.length(), 0);
}

}  // namespace
}  // namespace olvadin::speech
