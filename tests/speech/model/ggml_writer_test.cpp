/*
 * Writes small random model files to a scratch directory with write_random_model, reopens them
 * through ModelFile and checks the result at several levels. Storage types, tensor count and
 * values are compared across formats, weight spreads are checked statistically, and the seed is
 * shown to decide the bytes. Other tests cover filters and vocabulary, either copied from a source
 * file or made up, and settings that must be refused without leaving a file behind. The last test
 * compares encode_q8_0 with blocks quantized elsewhere. Tests that read fixtures begin with
 * OLVADIN_REQUIRE_FIXTURES; the others need only the scratch directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "fixtures.h"
#include "speech/errors.h"
#include "speech/model/ggml_file.h"
#include "tensor_diff.h"
#include "tensor_stats.h"
#include "testkit/ggml_writer.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

using ::olvadin::testing::fixture;
using ::olvadin::testing::max_abs_diff;
using ::olvadin::testing::mean_of;
using ::olvadin::testing::same_values;
using ::olvadin::testing::ScratchDir;
using ::olvadin::testing::std_of;
using ::olvadin::testing::values;

// The largest |value| of a tensor.
float abs_max(const nn::Tensor& t) {
    // Starting from zero means an empty or all-zero tensor gives 0. A NaN element is passed over,
    // because std::max keeps its first argument when the comparison is false.
    float largest = 0.0f;
    for (float x : values(t)) largest = std::max(largest, std::fabs(x));
    return largest;
}
using ::testing::HasSubstr;

// A small network: real vocabulary size, short contexts, one encoder and two decoder blocks.
HParams small_hparams() {
    // Fields not set here keep the preset's values. The tests rely on some of them, such as the
    // state width of 64 and the two decoder blocks.
    HParams hp = *whisper_preset("micro");
    hp.n_audio_ctx = 100;
    hp.n_audio_layer = 1;
    hp.n_text_ctx = 32;
    return hp;
}

// Binary mode keeps the bytes untranslated, so two results are equal only if the contents match
// exactly. A file that cannot be opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RandomModel, ReadsBackInEveryFormat) {
    ScratchDir dir;
    const HParams hp = small_hparams();
    struct Case {
        TensorType type;
        int32_t ftype;
        TensorType matrix;  // storage of Linear weights and the token embedding
        TensorType conv;    // storage of the conv kernels
    };
    // The f32 case has to stay first: its pass fills the reference that the later passes look up.
    // In the q8_0 case the conv kernels are still stored as f16.
    const Case cases[] = {{TensorType::f32, 0, TensorType::f32, TensorType::f32},
                          {TensorType::f16, 1, TensorType::f16, TensorType::f16},
                          {TensorType::q8_0, 2007, TensorType::q8_0, TensorType::f16}};
    std::map<std::string, nn::Tensor> reference;  // the f32 file's values
    for (const Case& c : cases) {
        SCOPED_TRACE(tensor_type_name(c.type));
        const auto path = dir / (std::string("model-") + tensor_type_name(c.type) + ".bin");
        const uint64_t bytes = write_random_model(path, {hp, c.type, 5, {}});
        EXPECT_EQ(bytes, std::filesystem::file_size(path));
        // The temporary name must be gone once the writer returns, leaving just the finished file.
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));

        const ModelFile m = ModelFile::open(path);
        HParams expected = hp;
        expected.ftype = c.ftype;
        EXPECT_EQ(m.hparams(), expected);
        EXPECT_NO_THROW(m.check_whisper_tensors());
        // 11 tensors lie outside the blocks, an encoder block has 15 and a decoder block 24, so
        // this network has 11 + 15 + 48 = 74.
        EXPECT_EQ(m.tensors().size(), 11u + 15 * 1 + 24 * 2);
        EXPECT_EQ(m.record("decoder.token_embedding.weight").type, c.matrix);
        EXPECT_EQ(m.record("decoder.blocks.1.cross_attn.value.weight").type, c.matrix);
        EXPECT_EQ(m.record("encoder.conv2.weight").type, c.conv);
        EXPECT_EQ(m.record("encoder.conv1.bias").type, TensorType::f32);
        EXPECT_EQ(m.record("decoder.positional_embedding").type, TensorType::f32);
        EXPECT_EQ(m.record("decoder.ln.bias").type, TensorType::f32);

        for (const auto& [name, rec] : m.tensors()) {
            const nn::Tensor t = m.load_f32(name);
            if (c.type == TensorType::f32) {
                reference[name] = t;
                continue;
            }
            const nn::Tensor& r = reference.at(name);
            // The shape check is an ASSERT so that the element-wise difference is taken only
            // between tensors of equal shape.
            ASSERT_EQ(t.shape(), r.shape()) << name;
            const float diff = static_cast<float>(max_abs_diff(t, r));
            if (rec.type == TensorType::q8_0) {
                // Half a quantization step of the largest block, plus up to 127 times the
                // scale's f16 rounding error (2^-11 relative): 0.5 + 127 / 2048 < 0.57 steps.
                const float bound = abs_max(r) / 127.0f * 0.57f;
                EXPECT_LE(diff, bound) << name;
            } else {
                EXPECT_EQ(diff, 0.0f) << name << ": values are f16-exact in every format";
            }
        }
    }
}

TEST(RandomModel, WeightsHaveTheFixtureScales) {
    ScratchDir dir;
    const HParams hp = small_hparams();
    write_random_model(dir / "m.bin", {hp, TensorType::f32, 11, {}});
    const ModelFile m = ModelFile::open(dir / "m.bin");
    auto std_of_tensor = [&](const std::string& name) { return std_of(values(m.load_f32(name))); };
    // The expected spread is 2 / sqrt(64) = 0.25 for a state width of 64.
    EXPECT_NEAR(std_of_tensor("encoder.blocks.0.attn.query.weight"), 2.0 / 8.0, 0.01);
    EXPECT_NEAR(std_of_tensor("decoder.blocks.0.cross_attn.key.weight"), 2.0 / 8.0, 0.01);
    EXPECT_NEAR(std_of_tensor("encoder.blocks.0.mlp.2.weight"), 1.0 / 16.0, 0.003);
    EXPECT_NEAR(std_of_tensor("encoder.conv1.weight"), 1.0 / std::sqrt(240.0), 0.003);
    EXPECT_NEAR(std_of_tensor("decoder.positional_embedding"), 1.0, 0.05);
    EXPECT_NEAR(mean_of(values(m.load_f32("decoder.blocks.1.mlp_ln.weight"))), 1.0, 0.05);
    EXPECT_NEAR(mean_of(values(m.load_f32("encoder.blocks.0.mlp.0.bias"))), 0.0, 0.02);

    const nn::Tensor pos = m.load_f32("encoder.positional_embedding");
    ASSERT_EQ(pos.shape(), (std::vector<int64_t>{100, 64}));
    // Each row holds 32 sines followed by 32 cosines. Row 0 is position 0, so column 40 is cos(0)
    // = 1. Column 63 has the lowest frequency, 1/10000, which gives cos(0.0099) at position 99.
    EXPECT_EQ(values(pos[0])[40], 1.0f);
    EXPECT_NEAR(values(pos[1])[0], std::sin(1.0), 1e-3);
    EXPECT_NEAR(values(pos[99])[63], std::cos(99.0 * std::pow(10000.0, -1.0)), 1e-3);

    // The vocabulary is left empty because only the special ids are needed here, not any token
    // text.
    const Tokenizer tok({}, hp.n_vocab);
    const nn::Tensor emb = m.load_f32("decoder.token_embedding.weight");
    ASSERT_EQ(emb.shape(), (std::vector<int64_t>{hp.n_vocab, 64}));
    std::vector<float> row_std(static_cast<size_t>(hp.n_vocab));
    // The spread is taken row by row, since the embedding's scale depends on the kind of token and
    // one figure for the whole tensor would hide that.
    for (int64_t r = 0; r < hp.n_vocab; ++r) row_std[static_cast<size_t>(r)] = static_cast<float>(std_of(values(emb[r])));
    const std::span<const float> rows(row_std);
    const double ordinary = mean_of(rows.first(static_cast<size_t>(tok.eot())));
    EXPECT_NEAR(ordinary, 3.0 / 8.0, 0.01);
    // This ratio rests on a single row of 64 values, so its tolerance is wide. The timestamp ratio
    // below averages many rows and can be held to 0.02.
    EXPECT_NEAR(row_std[static_cast<size_t>(tok.eot())] / ordinary, 3.0, 1.0);
    EXPECT_NEAR(mean_of(rows.subspan(static_cast<size_t>(tok.timestamp_begin()))) / ordinary, 1.1, 0.02);
}

TEST(RandomModel, SeedDecidesTheBytes) {
    ScratchDir dir;
    HParams hp = small_hparams();
    // One decoder block is enough to compare bytes and keeps the three files smaller.
    hp.n_text_layer = 1;
    write_random_model(dir / "a.bin", {hp, TensorType::q8_0, 1, {}});
    write_random_model(dir / "b.bin", {hp, TensorType::q8_0, 1, {}});
    write_random_model(dir / "c.bin", {hp, TensorType::q8_0, 2, {}});
    EXPECT_EQ(file_bytes(dir / "a.bin"), file_bytes(dir / "b.bin"));
    EXPECT_NE(file_bytes(dir / "a.bin"), file_bytes(dir / "c.bin"));
}

TEST(RandomModel, CopiesFiltersAndVocabularyFromAnotherFile) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    HParams hp = small_hparams();
    // Both values are deliberately unusable, so a writer that kept them instead of taking the
    // source's would fail the checks below.
    hp.n_vocab = 1;  // replaced by the source's
    hp.n_mels = 1;
    const ModelFile micro = ModelFile::open(fixture("whisper/micro-f16.bin"));
    write_random_model(dir / "ml.bin", {hp, TensorType::f16, 3, micro.path()});
    const ModelFile ml = ModelFile::open(dir / "ml.bin");
    EXPECT_EQ(ml.hparams().n_vocab, 51865);
    EXPECT_EQ(ml.vocabulary(), micro.vocabulary());
    EXPECT_TRUE(same_values(ml.mel_filters(), micro.mel_filters()));

    write_random_model(dir / "en.bin", {hp, TensorType::f16, 3, fixture("engine-facts/for-tests-ggml-tiny.en.bin")});
    const ModelFile en = ModelFile::open(dir / "en.bin");
    EXPECT_EQ(en.hparams().n_vocab, 51864);
    // The vocabulary size taken from the source must also set the embedding's row count, not just
    // the header field.
    EXPECT_EQ(en.record("decoder.token_embedding.weight").shape, (std::vector<int64_t>{51864, 64}));
    EXPECT_NO_THROW(en.check_whisper_tensors());
}

TEST(RandomModel, SyntheticVocabularyAndFiltersAreUsable) {
    ScratchDir dir;
    HParams hp = small_hparams();
    hp.n_mels = 128;
    hp.n_vocab = 51866;
    write_random_model(dir / "m.bin", {hp, TensorType::f16, 0, {}});
    const ModelFile m = ModelFile::open(dir / "m.bin");
    const Tokenizer tok(m.vocabulary(), m.hparams().n_vocab);
    // The vocabulary holds only the ordinary tokens, ids 0 to eot - 1; special tokens and
    // timestamps have no entry.
    EXPECT_EQ(m.vocabulary().size(), static_cast<size_t>(tok.eot()));
    // Ids below 256 are left out because they stand for single bytes, which need not form a whole
    // character. The list runs from 256 to eot - 1.
    std::vector<int> ids(tok.eot() - 256);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 256 + static_cast<int>(i);
    EXPECT_EQ(tok.decode(ids).find("\uFFFD"), std::string::npos) << "tokens above the bytes are whole characters";
    ASSERT_EQ(m.mel_filters().shape(), (std::vector<int64_t>{128, 201}));
    EXPECT_GE(std::ranges::min(values(m.mel_filters())), 0.0f);
    // With no negative weights, a positive sum proves that the filter has at least one nonzero
    // bin.
    for (int64_t f = 0; f < 128; ++f)
        EXPECT_GT(testing::sum_of(values(m.mel_filters()[f])), 0.0) << "filter " << f << " covers no bin";
}

TEST(RandomModel, ImpossibleDimensionsAreRefused) {
    ScratchDir dir;
    HParams narrow = small_hparams();
    // 48 leaves a remainder of 16 when divided into blocks of 32, so a q8_0 row cannot be stored.
    narrow.n_audio_state = narrow.n_text_state = 48;
    HParams heads = small_hparams();
    // 64 is not divisible by 5, so the state cannot be split evenly among the heads.
    heads.n_text_head = 5;
    struct Case {
        HParams hp;
        TensorType type;
        const char* expect;
    };
    const Case cases[] = {
        {narrow, TensorType::q8_0, "行の長さ 48 が 32 の倍数"},
        {heads, TensorType::f16, "n_text_head = 5"},
        {small_hparams(), TensorType::q5_0, "q5_0"},
    };
    // Each case must throw ModelFileError with a message naming the cause. An exception of another
    // type escapes the catch and fails the test.
    for (const Case& c : cases) {
        try {
            write_random_model(dir / "bad.bin", {c.hp, c.type, 0, {}});
            ADD_FAILURE() << c.expect << ": nothing thrown";
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.expect));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "bad.bin"));
        EXPECT_FALSE(std::filesystem::exists(dir / "bad.bin.part"));
    }
    // The same width is accepted as f16, which shows that the first refusal comes from the block
    // size and not from the width itself.
    EXPECT_NO_THROW(write_random_model(dir / "narrow-f16.bin", {narrow, TensorType::f16, 0, {}}));
}

TEST(RandomModel, Q8_0EncodingMatchesTheFixtureQuantizer) {
    OLVADIN_REQUIRE_FIXTURES();
    // micro-q8_0.bin was quantized from micro-f16.bin by another implementation; encoding the
    // same f16 values must give the same blocks.
    const ModelFile f16 = ModelFile::open(fixture("whisper/micro-f16.bin"));
    const ModelFile q8 = ModelFile::open(fixture("whisper/micro-q8_0.bin"));
    int compared = 0;
    for (const auto& [name, rec] : q8.tensors()) {
        if (rec.type != TensorType::q8_0) continue;
        const nn::Tensor weights = f16.load_f32(name);
        std::vector<uint8_t> ours(rec.data_bytes);
        encode_q8_0(weights.data<float>(), weights.numel(), ours.data());
        const auto theirs = q8.raw_data(name);
        // Passing both end iterators makes a difference in length count as a mismatch too.
        ASSERT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end())) << name;
        ++compared;
    }
    // The count keeps the loop from passing with nothing compared, for example if no tensor were
    // stored as q8_0.
    EXPECT_EQ(compared, 33);
}

}  // namespace
}  // namespace olvadin::speech
