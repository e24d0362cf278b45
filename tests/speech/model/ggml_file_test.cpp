#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "fixtures.h"
#include "speech/errors.h"
#include "speech/model/ggml_file.h"
#include "tensor_diff.h"
#include "tensor_stats.h"
#include "testkit/ggml_writer.h"

namespace olvadin::speech {
namespace {

using ::olvadin::testing::fixture;
using ::olvadin::testing::max_abs_diff;
using ::olvadin::testing::same_values;
using ::olvadin::testing::ScratchDir;
using ::olvadin::testing::values;
using ::testing::HasSubstr;

constexpr uint64_t kVocabularyOffset = 64376;
constexpr uint64_t kFirstTensorOffset = 572465;

HParams micro_hparams(int32_t ftype) {
    HParams hp;
    hp.n_vocab = 51865;
    hp.n_audio_ctx = 1500;
    hp.n_audio_state = 64;
    hp.n_audio_head = 2;
    hp.n_audio_layer = 2;
    hp.n_text_ctx = 448;
    hp.n_text_state = 64;
    hp.n_text_head = 2;
    hp.n_text_layer = 2;
    hp.n_mels = 80;
    hp.ftype = ftype;
    return hp;
}

// Runs fn and returns the ModelFileError message; fails the test when nothing is thrown.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ModelFileError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no ModelFileError thrown";
    return {};
}

TEST(ModelFile, MicroFilesHaveTheDocumentedLayout) {
    OLVADIN_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        int32_t ftype;
        TensorType matrix_type;
    };
    for (const Case& c : {Case{"whisper/micro-f16.bin", 1, TensorType::f16},
                          Case{"whisper/micro-q8_0.bin", 2007, TensorType::q8_0}}) {
        SCOPED_TRACE(c.file);
        const ModelFile m = ModelFile::open(fixture(c.file));
        EXPECT_EQ(m.hparams(), micro_hparams(c.ftype));
        EXPECT_EQ(m.vocabulary_offset(), kVocabularyOffset);
        EXPECT_EQ(m.first_tensor_offset(), kFirstTensorOffset);

        ASSERT_EQ(m.vocabulary().size(), 50257u);
        EXPECT_EQ(m.vocabulary()[0], "!");
        EXPECT_EQ(m.vocabulary()[220], " ");
        EXPECT_EQ(m.vocabulary()[256], " t");
        EXPECT_EQ(m.vocabulary()[94], "\xA1");  // a byte piece, stored raw
        EXPECT_EQ(m.vocabulary()[3503], "\xE3\x81\x93");  // こ
        EXPECT_EQ(m.vocabulary()[50255], "\xE5\x9C\xBA");
        EXPECT_EQ(m.vocabulary()[50256], "");

        ASSERT_EQ(m.mel_filters().shape(), (std::vector<int64_t>{80, 201}));
        ASSERT_EQ(m.mel_filters().dtype(), nn::DType::f32);
        EXPECT_GE(std::ranges::min(values(m.mel_filters())), 0.0f);
        EXPECT_GT(testing::sum_of(values(m.mel_filters())), 0.0);

        EXPECT_EQ(m.tensors().size(), 89u);
        EXPECT_NO_THROW(m.check_whisper_tensors());
        struct Expect {
            const char* name;
            std::vector<int64_t> shape;
            TensorType type;
        };
        const Expect expects[] = {
            {"encoder.positional_embedding", {1500, 64}, TensorType::f32},
            {"encoder.conv1.weight", {64, 80, 3}, TensorType::f16},
            {"encoder.conv1.bias", {64, 1}, TensorType::f32},
            {"encoder.conv2.bias", {64, 1}, TensorType::f32},
            {"encoder.blocks.1.mlp.0.weight", {256, 64}, c.matrix_type},
            {"encoder.blocks.1.mlp.2.weight", {64, 256}, c.matrix_type},
            {"decoder.positional_embedding", {448, 64}, TensorType::f32},
            {"decoder.token_embedding.weight", {51865, 64}, c.matrix_type},
            {"decoder.blocks.0.cross_attn.key.weight", {64, 64}, c.matrix_type},
            {"decoder.blocks.1.mlp_ln.bias", {64}, TensorType::f32},
        };
        for (const Expect& e : expects) {
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(m.has(e.name));
            EXPECT_EQ(m.record(e.name).shape, e.shape);
            EXPECT_EQ(m.record(e.name).type, e.type);
            EXPECT_EQ(m.load_f32(e.name).shape(), e.shape);
        }
        EXPECT_FALSE(m.has("decoder.blocks.0.attn.key.bias"));
    }
}

TEST(ModelFile, TensorsComeOutInPyTorchOrientation) {
    OLVADIN_REQUIRE_FIXTURES();
    const ModelFile m = ModelFile::open(fixture("whisper/micro-f16.bin"));
    // Sinusoid table: row = position, first half sin, second half cos. Position 0 gives 0 | 1,
    // position 1 in channel 0 gives sin(1) with timescale 1.
    const nn::Tensor pos = m.load_f32("encoder.positional_embedding");
    ASSERT_EQ(pos.shape(), (std::vector<int64_t>{1500, 64}));
    auto at = [&pos](int64_t row, int64_t column) { return values(pos[row])[static_cast<size_t>(column)]; };
    for (int64_t c = 0; c < 32; ++c) EXPECT_EQ(at(0, c), 0.0f) << c;
    for (int64_t c = 32; c < 64; ++c) EXPECT_EQ(at(0, c), 1.0f) << c;
    EXPECT_NEAR(at(1, 0), std::sin(1.0), 1e-3);
    EXPECT_NEAR(at(1, 32), std::cos(1.0), 1e-3);
    EXPECT_NEAR(at(1499, 0), std::sin(1499.0), 1e-3);

    // The first stored f16 values of the token embedding are row 0; value 64 starts row 1.
    const auto raw = m.raw_data("decoder.token_embedding.weight");
    const nn::Tensor emb = m.load_f32("decoder.token_embedding.weight");
    ASSERT_EQ(emb.shape(), (std::vector<int64_t>{51865, 64}));
    auto stored = [&](size_t i) { return f16_to_f32(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8))); };
    EXPECT_EQ(values(emb[0])[1], stored(1));
    EXPECT_EQ(values(emb[1])[0], stored(64));
    EXPECT_EQ(values(emb[51864])[63], stored(51865 * 64 - 1));
    // Reading let go of the tensor's mapped pages; they come back from the file unchanged.
    EXPECT_TRUE(same_values(emb, m.load_f32("decoder.token_embedding.weight")));
}

// Ranges that start or end inside a 32-value block, and ranges of plain halves, read the same
// values as the whole tensor.
TEST(ModelFile, DecodesAnyRangeOfATensor) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const char* file : {"whisper/micro-q8_0.bin", "whisper/micro-f16.bin"}) {
        SCOPED_TRACE(file);
        const ModelFile m = ModelFile::open(fixture(file));
        const TensorRecord& rec = m.record("decoder.blocks.1.mlp.0.weight");
        const nn::Tensor whole = m.load_f32(rec.name);
        ASSERT_EQ(whole.numel(), rec.numel());
        for (const auto& [first, count] : std::vector<std::pair<int64_t, int64_t>>{{5, 40}, {31, 2}, {64, 32}, {0, rec.numel()}}) {
            std::vector<float> part(static_cast<size_t>(count));
            m.decode_f32(rec, first, count, part.data());
            EXPECT_TRUE(std::ranges::equal(part, values(whole).subspan(static_cast<size_t>(first), static_cast<size_t>(count))))
                << first << "+" << count;
        }
        EXPECT_THROW(m.decode_f32(rec, rec.numel() - 1, 2, std::vector<float>(2).data()), ModelFileError);
    }
}

TEST(ModelFile, Q8_0WeightsStayWithinTheDocumentedDistanceOfF16) {
    OLVADIN_REQUIRE_FIXTURES();
    const ModelFile f16 = ModelFile::open(fixture("whisper/micro-f16.bin"));
    const ModelFile q8 = ModelFile::open(fixture("whisper/micro-q8_0.bin"));
    float largest = 0.0f;
    int quantized = 0;
    for (const auto& [name, rec] : f16.tensors()) {
        const nn::Tensor a = f16.load_f32(name);
        const nn::Tensor b = q8.load_f32(name);
        ASSERT_EQ(a.shape(), b.shape()) << name;
        const float diff = static_cast<float>(max_abs_diff(a, b));
        if (q8.record(name).type == TensorType::q8_0) {
            ++quantized;
            EXPECT_GT(diff, 0.0f) << name;
        } else {
            EXPECT_EQ(diff, 0.0f) << name;
        }
        largest = std::max(largest, diff);
    }
    EXPECT_EQ(quantized, 33);
    EXPECT_LE(largest, 0.0113f + 1e-4f);
    EXPECT_GT(largest, 0.005f);
}

TEST(ModelFile, WeightlessTestFilesReadUpToTheTensors) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto path = fixture("engine-facts/for-tests-ggml-tiny.bin");
    const ModelFile m = ModelFile::open(path);
    EXPECT_EQ(m.hparams().n_vocab, 51865);
    EXPECT_EQ(m.hparams().n_audio_state, 384);
    EXPECT_EQ(m.hparams().n_audio_head, 6);
    EXPECT_EQ(m.hparams().n_audio_layer, 4);
    EXPECT_EQ(m.hparams().n_text_layer, 4);
    EXPECT_EQ(m.hparams().ftype, 1);
    EXPECT_EQ(m.vocabulary().size(), 50257u);
    EXPECT_EQ(m.mel_filters().size(0), 80);
    EXPECT_TRUE(m.tensors().empty());
    const std::string message = error_of([&] { m.check_whisper_tensors(); });
    EXPECT_THAT(message, HasSubstr(path.string()));
    EXPECT_THAT(message, HasSubstr("encoder.positional_embedding"));

    const ModelFile en = ModelFile::open(fixture("engine-facts/for-tests-ggml-tiny.en.bin"));
    EXPECT_EQ(en.hparams().n_vocab, 51864);
    ASSERT_EQ(en.vocabulary().size(), 50257u);
    EXPECT_EQ(en.vocabulary()[50256], "<|endoftext|>");
}

TEST(ModelFile, MissingTensorNamesTheFile) {
    OLVADIN_REQUIRE_FIXTURES();
    const ModelFile m = ModelFile::open(fixture("whisper/micro-f16.bin"));
    const std::string message = error_of([&] { m.load_f32("decoder.blocks.9.mlp.0.weight"); });
    EXPECT_THAT(message, HasSubstr("micro-f16.bin"));
    EXPECT_THAT(message, HasSubstr("decoder.blocks.9.mlp.0.weight"));
    EXPECT_THAT(error_of([] { ModelFile::open("/nonexistent/ggml-x.bin"); }),
                HasSubstr("/nonexistent/ggml-x.bin"));
}

// --- Damaged copies of micro-f16.bin ------------------------------------------------------

std::vector<char> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_i32(std::vector<char>& bytes, uint64_t offset, int32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
}

// Start of a tensor's record: its data is preceded by the name, the extents and three ints.
uint64_t record_start(const TensorRecord& rec) {
    return rec.data_offset - rec.name.size() - 4 * rec.shape.size() - 12;
}

TEST(ModelFile, DamagedFilesGiveAClearError) {
    OLVADIN_REQUIRE_FIXTURES();
    const ModelFile good = ModelFile::open(fixture("whisper/micro-f16.bin"));
    const uint64_t size = std::filesystem::file_size(good.path());
    const uint64_t conv1 = record_start(good.record("encoder.conv1.weight"));
    const uint64_t conv2_bias = record_start(good.record("encoder.conv2.bias"));
    const uint64_t mlp0 = record_start(good.record("encoder.blocks.0.mlp.0.weight"));
    const uint64_t last = record_start(good.record("decoder.ln.bias"));
    const uint64_t first = kFirstTensorOffset;

    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        const char* expect;  // fragment of the message
    };
    auto truncate_at = [](uint64_t n) { return [n](std::vector<char>& b) { b.resize(n); }; };
    auto set_i32 = [](uint64_t off, int32_t v) { return [off, v](std::vector<char>& b) { put_i32(b, off, v); }; };
    const std::vector<Case> cases = {
        {"empty file", truncate_at(0), "空"},
        {"mid magic", truncate_at(3), "短すぎます"},
        {"mid hparams", truncate_at(30), "ハイパーパラメータ の途中"},
        {"mid filters", truncate_at(1000), "メルフィルタ の途中"},
        {"mid vocabulary count", truncate_at(kVocabularyOffset + 2), "語彙数 の途中"},
        {"mid vocabulary", truncate_at(300000), "語彙"},
        {"mid tensor header", truncate_at(first + 6), "テンソル記録の見出し の途中"},
        {"mid tensor name", truncate_at(first + 12 + 8 + 10), "の名前 の途中"},
        {"mid tensor data", truncate_at(1000000), "のデータ の途中"},
        {"last byte missing", truncate_at(size - 1), "decoder.ln.bias」 のデータ の途中"},
        {"bad magic", [](std::vector<char>& b) { std::memcpy(b.data(), "GGUF", 4); }, "0x46554747"},
        {"n_audio_head not dividing", set_i32(16, 3), "n_audio_head = 3"},
        {"zero layers", set_i32(20, 0), "n_audio_layer = 0"},
        {"n_vocab too small", set_i32(4, 100), "n_vocab = 100"},
        {"ftype version", set_i32(44, 3007), "ftype = 3007"},
        {"ftype of a 4-bit format", set_i32(44, 2003), "ftype = 2003"},
        {"n_mel", set_i32(48, 81), "n_mel = 81"},
        {"n_fft", set_i32(52, 200), "n_fft = 200"},
        {"negative vocabulary count", set_i32(kVocabularyOffset, -1), "語彙数 -1"},
        {"vocabulary count above n_vocab", set_i32(kVocabularyOffset, 60000), "語彙数 60000"},
        {"huge token length", set_i32(kVocabularyOffset + 4, 0x7FFFFFFF), "語彙 0 番の長さ 2147483647"},
        {"zero n_dims", set_i32(first, 0), "n_dims = 0"},
        {"absurd n_dims", set_i32(first, 1000000), "n_dims = 1000000"},
        {"negative name length", set_i32(first + 4, -5), "名前の長さ -5"},
        {"unknown type", set_i32(first + 8, 2), "型コード 2"},
        {"zero extent", set_i32(first + 12, 0), "ne[0] = 0"},
        {"huge extent", set_i32(first + 16, 0x7FFFFFFF), "ne[1] = 2147483647"},
        {"extent beyond the data", set_i32(last + 12, 96), "decoder.ln.bias」 のデータ の途中"},
        {"block type on 3 columns", set_i32(conv1 + 8, 8), "ne[0] = 3 が 32 の倍数ではありません"},
        {"duplicate name",
         [conv2_bias](std::vector<char>& b) { b[conv2_bias + 12 + 8 + 12] = '1'; },  // conv2 -> conv1
         "「encoder.conv1.bias」 が二度現れます"},
    };
    ScratchDir dir;
    const std::vector<char> original = read_all(good.path());
    const auto path = dir / "damaged.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bytes = original;
        c.damage(bytes);
        write_all(path, bytes);
        const std::string message = error_of([&] { ModelFile::open(path); });
        EXPECT_THAT(message, HasSubstr(path.string()));
        EXPECT_THAT(message, HasSubstr(c.expect));
    }

    // Damage that leaves a readable file but not a Whisper network: a renamed and a
    // transposed tensor (same byte count) are caught by the tensor check.
    struct CheckCase {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        const char* expect;
    };
    const CheckCase check_cases[] = {
        {"renamed", [conv2_bias](std::vector<char>& b) { b[conv2_bias + 12 + 8 + 12] = '9'; },
         "「encoder.conv2.bias」がありません"},
        {"transposed",
         [mlp0](std::vector<char>& b) { put_i32(b, mlp0 + 12, 256), put_i32(b, mlp0 + 16, 64); },
         "「encoder.blocks.0.mlp.0.weight」の形が違います (期待: (256, 64)、ファイル: (64, 256))"},
    };
    for (const CheckCase& c : check_cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bytes = original;
        c.damage(bytes);
        write_all(path, bytes);
        const ModelFile m = ModelFile::open(path);
        const std::string message = error_of([&] { m.check_whisper_tensors(); });
        EXPECT_THAT(message, HasSubstr(path.string()));
        EXPECT_THAT(message, HasSubstr(c.expect));
    }
}

// Random damage to the structural fields (and anywhere else) of a small model: the reader
// either accepts the file or throws ModelFileError; nothing else escapes, and whatever it
// accepts can be loaded in full. Run under the sanitizer build this also guards against
// out-of-bounds reads.
TEST(ModelFile, RandomDamageNeverEscapesAsAnythingElse) {
    ScratchDir dir;
    HParams hp = *whisper_preset("micro");
    hp.n_audio_state = hp.n_text_state = 32;
    hp.n_audio_ctx = hp.n_text_ctx = 8;
    hp.n_audio_layer = hp.n_text_layer = 1;
    const auto base_path = dir / "base.bin";
    write_random_model(base_path, {hp, TensorType::q8_0, 9, {}});
    const ModelFile base = ModelFile::open(base_path);
    const std::vector<char> original = read_all(base_path);

    // Offsets of every int32 field that steers the parse.
    std::vector<uint64_t> fields;
    for (uint64_t off = 0; off < 56; off += 4) fields.push_back(off);
    fields.push_back(base.vocabulary_offset());
    fields.push_back(base.vocabulary_offset() + 4);
    fields.push_back(base.vocabulary_offset() + 9);
    for (const auto& [name, rec] : base.tensors())
        for (uint64_t off = record_start(rec); off < rec.data_offset - rec.name.size(); off += 4) fields.push_back(off);

    std::mt19937 rng(2024);
    const int32_t nasty[] = {0, -1, 1, 2, 3, 5, 8, 32, 33, 255, 4096, 1 << 20, 0x7FFFFFFF, INT32_MIN};
    const auto path = dir / "damaged.bin";
    int accepted = 0;
    for (int iteration = 0; iteration < 80; ++iteration) {
        std::vector<char> bytes = original;
        const int n_damage = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n_damage; ++k) {
            switch (rng() % 4) {
                case 0:
                    put_i32(bytes, fields[rng() % fields.size()], nasty[rng() % std::size(nasty)]);
                    break;
                case 1: {
                    const uint64_t off = fields[rng() % fields.size()];
                    int32_t v;
                    std::memcpy(&v, bytes.data() + off, 4);
                    put_i32(bytes, off, static_cast<int32_t>(static_cast<uint32_t>(v) + rng() % 5 - 2));
                    break;
                }
                case 2:
                    bytes[rng() % bytes.size()] = static_cast<char>(rng());
                    break;
                default:
                    bytes.resize(rng() % bytes.size());
                    break;
            }
        }
        write_all(path, bytes);
        try {
            const ModelFile m = ModelFile::open(path);
            for (const auto& [name, rec] : m.tensors()) {
                const nn::Tensor t = m.load_f32(name);
                ASSERT_EQ(t.shape(), rec.shape);
            }
            ++accepted;
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path.string()));
        }
    }
    // Some damage lands in tensor data or keeps a field valid; most must be refused.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 80);
}

}  // namespace
}  // namespace olvadin::speech
