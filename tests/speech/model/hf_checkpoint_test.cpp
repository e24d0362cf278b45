// Checkpoints in the transformers layout: the micro fixture model written in that layout reads
// back as the ggml file does (values, vocabulary, dimensions, filters, transcripts), and damaged
// or foreign files are refused with the file and the problem named.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "expect_throw.h"
#include "fixtures.h"
#include "speech/engine/engine.h"
#include "speech/errors.h"
#include "speech/features/mel_filters.h"
#include "speech/model/ggml_file.h"
#include "speech/model/hf_layout.h"
#include "testkit/hf_writer.h"

namespace olvadin::speech {
namespace {

using nlohmann::json;
using olvadin::testing::fixture;
using olvadin::testing::read_file;
using olvadin::testing::ScratchDir;

// The file is opened on the first call and shared by the tests after that, so a test that uses it
// puts OLVADIN_REQUIRE_FIXTURES first. Callers get a const reference that stays valid until the
// program ends.
const ModelFile& micro() {
    static const ModelFile file = ModelFile::open(fixture("whisper/micro-f16.bin"));
    return file;
}

// Binary mode keeps the bytes as given, and truncation lets a shorter text replace a longer file
// without leaving its old end behind. The temporary stream closes at the end of the statement, so
// the next open sees the new content.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct LayoutCase {
    const char* label;
    HfWriteOptions options;
    double tolerance;  // per value, against the f16 weights of the ggml file
};

// Writes the micro model out in each layout, opens the folder like any other model, and compares
// everything against the ggml file it came from.
TEST(HfCheckpoint, ReadsBackAsTheGgmlFileDoes) {
    OLVADIN_REQUIRE_FIXTURES();
    // A half fits exactly in a float32, so the f32 and f16 cases must lose nothing. A bf16 keeps 8
    // significant bits, so neighbouring values lie at most 1/128 of their size apart, which bounds
    // the error of the third case.
    const LayoutCase cases[] = {
        {"f32", {TensorType::f32, true, false, true}, 0.0},
        {"f16 without the model. prefix", {TensorType::f16, false, false, true}, 0.0},
        {"bf16 with tokenizer.json", {TensorType::bf16, true, true, false}, 1.0 / 128},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const ModelFile hf = ModelFile::open(write_hf_checkpoint(micro(), dir / "ckpt", c.options));
        HParams expected = micro().hparams();
        // The expected ftype is 0 for f32 and 1 for the other types, bf16 included; the other
        // dimensions must come back unchanged.
        expected.ftype = c.options.type == TensorType::f32 ? 0 : 1;
        EXPECT_EQ(hf.hparams(), expected);
        EXPECT_EQ(hf.vocabulary(), micro().vocabulary());
        EXPECT_EQ(hf.weights_file(), dir.path() / "ckpt" / "model.safetensors");
        // The alignment heads come from the generation config, so a checkpoint written without one
        // must give an empty list.
        EXPECT_EQ(hf.alignment_heads().empty(), !c.options.generation_config);
        // The loop below walks the ggml file's names only, so this count is what catches a surplus
        // tensor in the checkpoint.
        ASSERT_EQ(hf.tensors().size(), whisper_tensor_layout(expected).size());
        for (const auto& [name, rec] : micro().tensors()) {
            const nn::Tensor a = micro().load_f32(name), b = hf.load_f32(name);
            ASSERT_EQ(a.shape(), b.shape()) << name;
            double worst = 0;
            // The error is absolute for values up to 1 in size and relative above that. With a = 4
            // and b = 4.03125 it is 0.03125 / 4 = 1/128, just within the bf16 tolerance.
            for (int64_t i = 0; i < a.numel(); ++i)
                worst = std::max(worst, std::fabs(double(a.data<float>()[i]) - b.data<float>()[i]) /
                                            std::max(1.0, std::fabs(double(a.data<float>()[i]))));
            EXPECT_LE(worst, c.tolerance) << name;
        }
    }
}

TEST(HfCheckpoint, ComputedMelFiltersAreThePublishedBank) {
    OLVADIN_REQUIRE_FIXTURES();
    const nn::Tensor ours = whisper_mel_filters(80);
    const nn::Tensor& published = micro().mel_filters();
    ASSERT_EQ(ours.shape(), published.shape());
    double worst = 0;
    for (int64_t i = 0; i < ours.numel(); ++i)
        worst = std::max(worst, double(std::fabs(ours.data<float>()[i] - published.data<float>()[i])));
    // Very tight for float32: values from 1/64 up to 1/32 are about 1.9e-9 apart, so there the two
    // banks must agree exactly.
    EXPECT_LE(worst, 1e-9);
    // The fixture stores only an 80-band bank, so the 128-band one is checked for its shape alone.
    EXPECT_EQ(whisper_mel_filters(128).shape(), (std::vector<int64_t>{128, 201}));
}

TEST(HfCheckpoint, TranscribesAsTheGgmlFileDoes) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    // With f16 tensors the checkpoint holds the same weights as the ggml file, which is what
    // allows the exact comparison at the end.
    const auto folder = write_hf_checkpoint(micro(), dir / "ckpt", {TensorType::f16, true, false, true});
    TranscribeOptions options;
    options.vad_filter = false;
    // Loads the model, drains the segment stream and keeps the token ids and start time of each
    // segment.
    auto segments = [&](const std::string& model) {
        const auto loaded = WhisperModel::load(model, "cpu", "int8");
        auto stream = loaded->transcribe(fixture("whisper/speech-3s.wav").string(), options);
        std::vector<std::pair<std::vector<int>, double>> out;
        while (auto s = stream->next()) out.emplace_back(s->tokens, s->start_s);
        return out;
    };
    const auto want = segments(fixture("whisper/micro-f16.bin").string());
    // Two empty lists would compare equal, so the reference run must first yield something.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(segments(folder.string()), want);
}

// A small valid safetensors file holding one F32 tensor of shape (2, 3).
std::string one_tensor(const std::string& entry_json, size_t data_bytes = 24) {
    // The entry goes in under the name "t" as given, valid or not. The default 24 bytes are 2 * 3
    // floats of 4 bytes.
    return safetensors_bytes("{\"t\":" + entry_json + "}", std::string(data_bytes, '\0'));
}

TEST(HfCheckpoint, RefusesDamagedSafetensors) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* message;
    };
    // A length of 2^64 - 1: adding the 8 length bytes in 64 bits wraps round to 7, which would
    // look as if it fitted this 10-byte file.
    std::string huge_length(8, '\xff');
    // Each entry breaks one rule. Shape (2, 4) needs 2 * 4 * 4 = 32 bytes but its offsets span 24.
    // The overflowing shape has 2^32 * 2^32 = 2^64 elements, which wraps to 0 in 64 bits. In the
    // overlap case both tensors have the right size and lie inside the data, yet share bytes 8 to
    // 15, so only comparing them with each other shows the problem.
    const Case cases[] = {
        {"too short for the length", "abc", "先頭 8 バイト"},
        {"length past the end", safetensors_bytes("{}", "").substr(0, 9), "途中でファイルが終わって"},
        {"absurd length", huge_length + "{}", "ヘッダーの長さ"},
        {"not JSON", safetensors_bytes("{\"t\": [", ""), "JSON として読めません"},
        {"not an object", safetensors_bytes("[1, 2]", ""), "オブジェクトではありません"},
        {"deep nesting", safetensors_bytes(std::string(100, '[') + std::string(100, ']'), ""), "入れ子が深すぎます"},
        {"unknown dtype", one_tensor(R"({"dtype":"F7","shape":[2,3],"data_offsets":[0,24]})"), "safetensors の型ではありません"},
        {"missing offsets", one_tensor(R"({"dtype":"F32","shape":[2,3]})"), "data_offsets"},
        {"negative dimension", one_tensor(R"({"dtype":"F32","shape":[-2,3],"data_offsets":[0,24]})"), "負の数"},
        {"size does not match shape", one_tensor(R"({"dtype":"F32","shape":[2,4],"data_offsets":[0,24]})"), "32 バイト必要"},
        {"end past the data", one_tensor(R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,24]})", 20), "データ部"},
        {"end before begin", one_tensor(R"({"dtype":"F32","shape":[0],"data_offsets":[8,4]})"), "データ部"},
        {"overflowing shape",
         one_tensor(R"({"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,24]})"), "大きすぎます"},
        {"overlap",
         safetensors_bytes(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},)"
                           R"("b":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})",
                           std::string(24, '\0')),
         "重なって"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_THROW_WITH_MESSAGE(read_safetensors_index(data, c.bytes.size(), "w.safetensors"), ModelFileError,
                                  c.message);
    }
    // Integer tensors are read for their bounds and set aside.
    const std::string ints = one_tensor(R"({"dtype":"I64","shape":[3],"data_offsets":[0,24]})");
    const auto index = read_safetensors_index(reinterpret_cast<const uint8_t*>(ints.data()), ints.size(), "w");
    EXPECT_FALSE(index.at("t").readable);
    // The record's offset counts from the start of the file, while data_offsets count from the
    // start of the data; here the data is the last 24 bytes.
    EXPECT_EQ(index.at("t").record.data_offset, ints.size() - 24);
}

TEST(HfCheckpoint, RefusesConfigsOfOtherModels) {
    const json good = {{"model_type", "whisper"}, {"vocab_size", 51865}, {"num_mel_bins", 80},
                       {"d_model", 64}, {"encoder_layers", 2}, {"encoder_attention_heads", 2},
                       {"decoder_layers", 2}, {"decoder_attention_heads", 2}, {"max_source_positions", 1500},
                       {"max_target_positions", 448}, {"encoder_ffn_dim", 256}, {"decoder_ffn_dim", 256}};
    // The unchanged config must be accepted, so that each refusal below comes from its one change.
    EXPECT_EQ(read_hf_config(good.dump(), "config.json").n_audio_state, 64);
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        const char* message;
    };
    // 3 heads do not divide a width of 64, and 300 is not the feed-forward width of 256. The good
    // config has neither tie_word_embeddings nor activation_function, so leaving them out is
    // accepted and only a differing value is refused.
    const Case cases[] = {
        {"another architecture", [](json& j) { j["model_type"] = "bert"; }, "Whisper モデルの設定ではありません"},
        {"missing field", [](json& j) { j.erase("d_model"); }, "「d_model」がありません"},
        {"text for a number", [](json& j) { j["decoder_layers"] = "2"; }, "「decoder_layers」は"},
        {"fractional", [](json& j) { j["encoder_layers"] = 2.5; }, "「encoder_layers」は"},
        {"heads not dividing", [](json& j) { j["encoder_attention_heads"] = 3; }, "n_audio_head"},
        {"odd mel count", [](json& j) { j["num_mel_bins"] = 64; }, "n_mels"},
        {"other feed-forward width", [](json& j) { j["decoder_ffn_dim"] = 300; }, "decoder_ffn_dim"},
        {"untied output", [](json& j) { j["tie_word_embeddings"] = false; }, "tie_word_embeddings"},
        {"other activation", [](json& j) { j["activation_function"] = "relu"; }, "活性化関数"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json j = good;
        c.change(j);
        EXPECT_THROW_WITH_MESSAGE(read_hf_config(j.dump(), "config.json"), ModelFileError, c.message);
    }
    HParams hp = read_hf_config(good.dump(), "config.json");
    EXPECT_EQ(read_hf_alignment_heads(R"({"alignment_heads": [[1, 0], [1, 1]]})", hp, "g").size(), 2u);
    EXPECT_TRUE(read_hf_alignment_heads(R"({"max_length": 448})", hp, "g").empty());
    // Each pair is a layer and a head. The model has decoder layers 0 and 1, so layer 2 is the
    // first one out of range, whereas a config without the key just gives no heads.
    EXPECT_THROW_WITH_MESSAGE(read_hf_alignment_heads(R"({"alignment_heads": [[2, 0]]})", hp, "g"), ModelFileError,
                              "層 0〜1");
}

TEST(HfCheckpoint, RefusesVocabulariesThatDoNotFitTheModel) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    const auto folder = write_hf_checkpoint(micro(), dir / "ckpt");
    const json vocab = json::parse(read_file(folder / "vocab.json"));
    const json added = json::parse(read_file(folder / "added_tokens.json"));
    const HParams& hp = micro().hparams();
    struct Case {
        const char* label;
        std::function<void(json&, json&)> change;
        const char* message;
    };
    // The token "!" holds id 0, so erasing it leaves a gap. Id 1 is already taken when "!!!!"
    // claims it too. The three escaped bytes are one raw Japanese character, which the byte-level
    // alphabet does not contain. With 51865 entries the last valid id is 51864.
    const Case cases[] = {
        {"an ordinary id missing", [](json& v, json&) { v.erase("!"); }, "トークン番号 0 がありません"},
        {"an id twice", [](json& v, json&) { v["!!!!"] = 1; }, "二度現れます"},
        {"outside the alphabet", [](json& v, json&) { v["\xe3\x81\x82"] = 5; }, "バイト単位 BPE"},
        {"id past the vocabulary", [](json& v, json&) { v["zz"] = 60000; }, "範囲 0〜51864 の外"},
        {"special moved", [](json&, json& a) { a["<|ja|>"] = 50300; }, "のはずですが「<|ja|>」"},
        {"no start token", [](json&, json& a) { a.erase("<|startoftranscript|>"); }, "<|startoftranscript|>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The change edits both objects in place, so each case starts from fresh copies.
        json v = vocab, a = added;
        c.change(v, a);
        EXPECT_THROW_WITH_MESSAGE(read_hf_vocabulary(v.dump(), a.dump(), hp, "vocab.json", "added_tokens.json"),
                                  ModelFileError, c.message);
    }
}

// The steps share one folder, and each restores what the previous one damaged, so their order
// matters.
TEST(HfCheckpoint, FolderErrorsNameTheFile) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    const auto folder = write_hf_checkpoint(micro(), dir / "ckpt");
    // A download cut short: the weights end inside their data.
    const std::string weights = read_file(folder / "model.safetensors");
    write_text(folder / "model.safetensors", weights.substr(0, weights.size() / 2));
    EXPECT_THROW_WITH_MESSAGE(ModelFile::open(folder), ModelFileError, "model.safetensors");
    write_text(folder / "model.safetensors", weights);
    // One tensor missing from an otherwise whole file.
    uint64_t header_bytes = 0;
    // The header length is little-endian: reading from byte 7 down to byte 0 leaves byte 0 lowest,
    // so 10 02 00 ... in hex gives 0x0210 = 528. The cast stops a byte of 0x80 or more from being
    // sign-extended over the higher bits.
    for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | static_cast<unsigned char>(weights[static_cast<size_t>(i)]);
    json header = json::parse(weights.substr(8, static_cast<size_t>(header_bytes)));
    header.erase("model.decoder.layer_norm.bias");
    // Offsets count from the start of the data, so the other tensors stay valid although the
    // header is now shorter. The erased tensor's bytes remain, unreferenced.
    write_text(folder / "model.safetensors", safetensors_bytes(header.dump(), weights.substr(8 + static_cast<size_t>(header_bytes))));
    EXPECT_THROW_WITH_MESSAGE(ModelFile::open(folder), ModelFileError, "model.decoder.layer_norm.bias");
    std::filesystem::remove(folder / "vocab.json");
    // The whole weights go back so that the vocabulary is the only thing left to complain about.
    write_text(folder / "model.safetensors", weights);
    EXPECT_THROW_WITH_MESSAGE(ModelFile::open(folder), ModelFileError, "tokenizer.json");
}

}  // namespace
}  // namespace olvadin::speech
