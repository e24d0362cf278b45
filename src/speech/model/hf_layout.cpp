#include "speech/model/hf_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "speech/text/tokenizer.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {
namespace {

using nlohmann::json;

// Real headers are tens of kilobytes and the tokenizer's files a few megabytes; far larger is
// not a Whisper checkpoint, and parsing it would only cost memory.
constexpr uint64_t kMaxSafetensorsHeader = 64ull << 20;
constexpr size_t kMaxNesting = 64;
constexpr size_t kMaxDims = 8;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    model_file_error(file, problem);
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

// nlohmann's parser keeps its own stack, but a document nested thousands deep is no checkpoint
// file: refused before it is built.
void check_nesting(std::string_view text, const std::filesystem::path& file) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                fail(file, "JSON の入れ子が深すぎます (" + std::to_string(kMaxNesting) + " 段まで)");
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
}

json parse_json(std::string_view text, const std::filesystem::path& file) {
    check_nesting(text, file);
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        fail(file, std::string("JSON として読めません (") + e.what() + ")");
    }
}

json parse_object(std::string_view text, const std::filesystem::path& file) {
    json j = parse_json(text, file);
    if (!j.is_object()) fail(file, "JSON のオブジェクトではありません");
    return j;
}

std::optional<int64_t> as_int(const json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<uint64_t> as_uint(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// An integer field of a config, within [lo, hi].
int32_t int_field(const json& config, const char* name, int64_t lo, int64_t hi, const std::filesystem::path& file) {
    const auto it = config.find(name);
    if (it == config.end()) fail(file, std::string("項目「") + name + "」がありません");
    const auto v = as_int(*it);
    if (!v || *v < lo || *v > hi)
        fail(file, std::string("項目「") + name + "」は " + std::to_string(lo) + "〜" + std::to_string(hi) +
                       " の整数でなければなりません (値: " + it->dump().substr(0, 40) + ")");
    return static_cast<int32_t>(*v);
}

// Element bytes of a safetensors dtype; 0 for a name safetensors does not define.
uint64_t dtype_bytes(std::string_view dtype) {
    static constexpr std::array<std::pair<std::string_view, uint64_t>, 15> kSizes = {{
        {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2},
        {"F16", 2}, {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4}, {"F64", 8}, {"I64", 8}, {"U64", 8},
    }};
    for (const auto& [name, bytes] : kSizes)
        if (name == dtype) return bytes;
    return 0;
}

std::optional<TensorType> readable_type(std::string_view dtype) {
    if (dtype == "F32") return TensorType::f32;
    if (dtype == "F16") return TensorType::f16;
    if (dtype == "BF16") return TensorType::bf16;
    return std::nullopt;
}

// GPT-2's byte-level alphabet: the printable bytes stand for themselves, the other 68 are moved
// to U+0100 onwards in byte order, so every byte has a visible character. Maps a code point of
// that alphabet back to its byte; -1 for any other code point.
const std::array<int, 324>& byte_of_code_point() {
    static const std::array<int, 324> table = [] {
        std::array<int, 324> t{};
        t.fill(-1);
        int moved = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            if (printable) t[static_cast<size_t>(b)] = b;
            else t[static_cast<size_t>(256 + moved++)] = b;
        }
        return t;
    }();
    return table;
}

// The alphabet's code point of each byte.
const std::array<uint16_t, 256>& code_point_of_byte() {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        const auto& bytes = byte_of_code_point();
        for (size_t cp = 0; cp < bytes.size(); ++cp)
            if (bytes[cp] >= 0) t[static_cast<size_t>(bytes[cp])] = static_cast<uint16_t>(cp);
        return t;
    }();
    return table;
}

// A vocabulary entry's bytes; nullopt when it holds a character outside the byte alphabet.
std::optional<std::string> token_bytes_from_alphabet(std::string_view text) {
    const auto& table = byte_of_code_point();
    std::string bytes;
    bytes.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) cp = c, len = 1;
        else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu), len = 2;
        else return std::nullopt;  // the alphabet lies below U+0144: two bytes at most
        i += len;
        if (cp >= table.size() || table[cp] < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(table[cp]));
    }
    return bytes;
}

// HF's names of the special tokens where they differ from the ones Tokenizer::token_bytes gives.
bool same_special(const std::string& hf, const std::string& ours) {
    if (hf == ours) return true;
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"<|nocaptions|>", "<|nospeech|>"},
        {"<|nospeech|>", "<|nocaptions|>"},
    };
    for (const auto& [a, b] : kAliases)
        if (hf == a && ours == b) return true;
    return false;
}

// Ordinary tokens from a {text: id} object, checked to be exactly ids 0 .. eot - 1; entries
// at eot or above must be the specials the layout puts there.
std::vector<std::string> ordinary_tokens(const json& vocab, const Tokenizer& layout, const std::filesystem::path& file) {
    const int64_t n_ordinary = layout.eot();
    std::vector<std::optional<std::string>> tokens(static_cast<size_t>(n_ordinary));
    for (const auto& [text, value] : vocab.items()) {
        const auto id = as_int(value);
        if (!id || *id < 0 || *id >= layout.n_vocab())
            fail(file, "トークン「" + shown_tensor_name(text) + "」の番号 " + value.dump().substr(0, 40) +
                           " が語彙の範囲 0〜" + std::to_string(layout.n_vocab() - 1) + " の外です");
        if (*id >= n_ordinary) {
            if (!same_special(text, layout.token_bytes(static_cast<int>(*id))))
                fail(file, "番号 " + std::to_string(*id) + " のトークンは「" + layout.token_bytes(static_cast<int>(*id)) +
                               "」のはずですが「" + shown_tensor_name(text) + "」です");
            continue;
        }
        auto bytes = token_bytes_from_alphabet(text);
        if (!bytes)
            fail(file, "トークン「" + shown_tensor_name(text) + "」(番号 " + std::to_string(*id) +
                           ") にバイト単位 BPE の文字以外が含まれています");
        auto& slot = tokens[static_cast<size_t>(*id)];
        if (slot) fail(file, "トークン番号 " + std::to_string(*id) + " が二度現れます");
        slot = std::move(*bytes);
    }
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (size_t id = 0; id < tokens.size(); ++id) {
        if (!tokens[id])
            fail(file, "トークン番号 " + std::to_string(id) + " がありません (通常のトークンは 0〜" +
                           std::to_string(n_ordinary - 1) + " のすべてが必要です)");
        out.push_back(std::move(*tokens[id]));
    }
    return out;
}

// Special tokens as {text, id} pairs, each where the layout of this vocabulary size puts it.
void check_specials(const std::vector<std::pair<std::string, int64_t>>& specials, const Tokenizer& layout,
                    const std::filesystem::path& file) {
    bool saw_sot = false;
    for (const auto& [text, id] : specials) {
        if (id < layout.eot() || id >= layout.n_vocab())
            fail(file, "特殊トークン「" + shown_tensor_name(text) + "」の番号 " + std::to_string(id) + " は " +
                           std::to_string(layout.eot()) + "〜" + std::to_string(layout.n_vocab() - 1) +
                           " の範囲にあるはずです (語彙の大きさ " + std::to_string(layout.n_vocab()) + ")");
        if (!same_special(text, layout.token_bytes(static_cast<int>(id))))
            fail(file, "番号 " + std::to_string(id) + " の特殊トークンは「" + layout.token_bytes(static_cast<int>(id)) +
                           "」のはずですが「" + shown_tensor_name(text) + "」です");
        saw_sot = saw_sot || id == layout.sot();
    }
    if (!saw_sot) fail(file, "特殊トークン「<|startoftranscript|>」がありません");
}

}  // namespace

std::map<std::string, SafetensorsEntry> read_safetensors_index(const uint8_t* data, uint64_t size,
                                                               const std::filesystem::path& file) {
    if (size < 8) fail(file, "safetensors の先頭 8 バイト (ヘッダーの長さ) がありません。ファイルが壊れているか、ダウンロードが途中で止まっています");
    uint64_t header_bytes = 0;
    for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | data[i];
    if (header_bytes < 2 || header_bytes > kMaxSafetensorsHeader)
        fail(file, "safetensors のヘッダーの長さ " + std::to_string(header_bytes) + " バイトは不正です (2〜" +
                       std::to_string(kMaxSafetensorsHeader) + ")");
    if (header_bytes > size - 8)
        fail(file, "safetensors のヘッダー (" + std::to_string(header_bytes) + " バイト) の途中でファイルが終わっています (" +
                       std::to_string(size) + " バイト)。ダウンロードが途中で止まっています");
    const std::string_view header(reinterpret_cast<const char*>(data + 8), static_cast<size_t>(header_bytes));
    const json index = parse_object(header, file);
    const uint64_t data_start = 8 + header_bytes;
    const uint64_t data_bytes = size - data_start;

    std::map<std::string, SafetensorsEntry> out;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [name, value] : index.items()) {
        if (name == "__metadata__") continue;
        const std::string tensor = "テンソル「" + shown_tensor_name(name) + "」";
        if (!value.is_object()) fail(file, tensor + " の記述がオブジェクトではありません");
        const auto dtype_it = value.find("dtype");
        const auto shape_it = value.find("shape");
        const auto offsets_it = value.find("data_offsets");
        if (dtype_it == value.end() || !dtype_it->is_string() || shape_it == value.end() || !shape_it->is_array() ||
            offsets_it == value.end() || !offsets_it->is_array())
            fail(file, tensor + " に dtype、shape、data_offsets のいずれかがありません");
        SafetensorsEntry entry;
        entry.dtype = dtype_it->get<std::string>();
        const uint64_t element = dtype_bytes(entry.dtype);
        if (element == 0) fail(file, tensor + " の dtype「" + shown_tensor_name(entry.dtype) + "」は safetensors の型ではありません");
        if (shape_it->size() > kMaxDims) fail(file, tensor + " の次元が多すぎます (" + std::to_string(kMaxDims) + " まで)");
        uint64_t count = 1;
        for (const json& dim : *shape_it) {
            const auto d = as_uint(dim);
            if (!d || *d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                fail(file, tensor + " の形に負の数か整数でない値があります");
            entry.record.shape.push_back(static_cast<int64_t>(*d));
            if (*d != 0 && count > std::numeric_limits<uint64_t>::max() / element / *d)
                fail(file, tensor + " の形 " + shape_text(entry.record.shape) + " は大きすぎます");
            count *= *d;
        }
        if (offsets_it->size() != 2) fail(file, tensor + " の data_offsets は [開始, 終了] の 2 つの数です");
        const auto begin = as_uint((*offsets_it)[0]), end = as_uint((*offsets_it)[1]);
        if (!begin || !end || *begin > *end || *end > data_bytes)
            fail(file, tensor + " のデータ範囲 " + offsets_it->dump().substr(0, 60) + " がデータ部 (" +
                           std::to_string(data_bytes) + " バイト) の外です。ファイルが壊れているか、ダウンロードが途中で止まっています");
        if (*end - *begin != count * element)
            fail(file, tensor + " のデータは " + std::to_string(*end - *begin) + " バイトですが、形 " +
                           shape_text(entry.record.shape) + " と型 " + entry.dtype + " には " +
                           std::to_string(count * element) + " バイト必要です");
        const auto type = readable_type(entry.dtype);
        entry.readable = type.has_value();
        entry.record.name = name;
        entry.record.type = type.value_or(TensorType::f32);
        entry.record.data_offset = data_start + *begin;
        entry.record.data_bytes = *end - *begin;
        if (*end > *begin) spans.emplace_back(*begin, *end);
        out.emplace(name, std::move(entry));
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            fail(file, "テンソルのデータ範囲が重なっています (バイト " + std::to_string(spans[i].first) + " 付近)");
    return out;
}

HParams read_hf_config(std::string_view text, const std::filesystem::path& file) {
    const json config = parse_object(text, file);
    const auto type_it = config.find("model_type");
    if (type_it == config.end() || !type_it->is_string() || type_it->get<std::string>() != "whisper")
        fail(file, "Whisper モデルの設定ではありません (model_type が \"whisper\" ではありません)");
    HParams hp;
    hp.n_vocab = int_field(config, "vocab_size", 51864, 1 << 20, file);
    hp.n_mels = int_field(config, "num_mel_bins", 1, 1024, file);
    hp.n_audio_state = int_field(config, "d_model", 1, 1 << 16, file);
    hp.n_text_state = hp.n_audio_state;
    hp.n_audio_layer = int_field(config, "encoder_layers", 1, 1024, file);
    hp.n_audio_head = int_field(config, "encoder_attention_heads", 1, 1 << 16, file);
    hp.n_text_layer = int_field(config, "decoder_layers", 1, 1024, file);
    hp.n_text_head = int_field(config, "decoder_attention_heads", 1, 1 << 16, file);
    hp.n_audio_ctx = int_field(config, "max_source_positions", 1, 1 << 16, file);
    hp.n_text_ctx = int_field(config, "max_target_positions", 1, 1 << 16, file);
    hp.ftype = 0;
    // The network has Whisper's shape; a variant of it is refused here, by name, rather than
    // as a misshaped tensor later.
    for (const char* ffn : {"encoder_ffn_dim", "decoder_ffn_dim"}) {
        if (config.contains(ffn) && int_field(config, ffn, 1, 1 << 20, file) != 4 * hp.n_audio_state)
            fail(file, std::string("項目「") + ffn + "」は d_model の 4 倍 (" + std::to_string(4 * hp.n_audio_state) +
                           ") でなければなりません");
    }
    if (const auto it = config.find("activation_function"); it != config.end() && *it != "gelu")
        fail(file, "活性化関数「" + it->dump().substr(0, 40) + "」には対応していません (gelu のみ)");
    if (const auto it = config.find("tie_word_embeddings"); it != config.end() && *it == false)
        fail(file, "出力層がトークン埋め込みと共有されていないモデルには対応していません (tie_word_embeddings)");
    if (const auto it = config.find("scale_embedding"); it != config.end() && *it == true)
        fail(file, "scale_embedding が true のモデルには対応していません");
    check_hparams(hp, file);
    return hp;
}

std::vector<std::pair<int, int>> read_hf_alignment_heads(std::string_view text, const HParams& hp,
                                                         const std::filesystem::path& file) {
    const json config = parse_object(text, file);
    std::vector<std::pair<int, int>> heads;
    const auto it = config.find("alignment_heads");
    if (it == config.end() || it->is_null()) return heads;
    if (!it->is_array()) fail(file, "alignment_heads は [[層, ヘッド], ...] の配列でなければなりません");
    for (const json& pair : *it) {
        const bool is_pair = pair.is_array() && pair.size() == 2;
        const int64_t layer = is_pair ? as_int(pair[0]).value_or(-1) : -1;
        const int64_t head = is_pair ? as_int(pair[1]).value_or(-1) : -1;
        if (layer < 0 || layer >= hp.n_text_layer || head < 0 || head >= hp.n_text_head)
            fail(file, "alignment_heads の " + pair.dump().substr(0, 40) + " はデコーダーの層 0〜" +
                           std::to_string(hp.n_text_layer - 1) + "、ヘッド 0〜" + std::to_string(hp.n_text_head - 1) +
                           " の組ではありません");
        heads.emplace_back(static_cast<int>(layer), static_cast<int>(head));
    }
    return heads;
}

std::vector<std::string> read_hf_vocabulary(std::string_view vocab_json, std::string_view added_tokens_json,
                                            const HParams& hp, const std::filesystem::path& vocab_file,
                                            const std::filesystem::path& added_tokens_file) {
    const Tokenizer layout({}, hp.n_vocab);
    const json vocab = parse_object(vocab_json, vocab_file);
    std::vector<std::string> tokens = ordinary_tokens(vocab, layout, vocab_file);
    const json added = parse_object(added_tokens_json, added_tokens_file);
    std::vector<std::pair<std::string, int64_t>> specials;
    for (const auto& [text, value] : added.items()) {
        if (!as_int(value))
            fail(added_tokens_file, "特殊トークン「" + shown_tensor_name(text) + "」の番号が整数ではありません");
        specials.emplace_back(text, as_int(value).value_or(-1));
    }
    check_specials(specials, layout, added_tokens_file);
    return tokens;
}

std::vector<std::string> read_hf_tokenizer_json(std::string_view text, const HParams& hp,
                                                const std::filesystem::path& file) {
    const Tokenizer layout({}, hp.n_vocab);
    const json tokenizer = parse_object(text, file);
    const auto model = tokenizer.find("model");
    if (model == tokenizer.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
        fail(file, "model.vocab がありません");
    if (const auto type = model->find("type"); type != model->end() && *type != "BPE")
        fail(file, "BPE 以外のトークナイザー (" + type->dump().substr(0, 40) + ") には対応していません");
    std::vector<std::string> tokens = ordinary_tokens((*model)["vocab"], layout, file);
    std::vector<std::pair<std::string, int64_t>> specials;
    if (const auto added = tokenizer.find("added_tokens"); added != tokenizer.end()) {
        if (!added->is_array()) fail(file, "added_tokens が配列ではありません");
        for (const json& t : *added) {
            if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
                !as_int(t["id"]))
                fail(file, "added_tokens の項目に content と id がありません");
            specials.emplace_back(t["content"].get<std::string>(), as_int(t["id"]).value_or(-1));
        }
    }
    check_specials(specials, layout, file);
    return tokens;
}

std::map<std::string, TensorRecord> whisper_tensors_from_hf(const std::map<std::string, SafetensorsEntry>& tensors,
                                                            const HParams& hp, const std::filesystem::path& file) {
    // Checkpoints saved from the bare model lack the "model." prefix, so both are looked for.
    std::map<std::string, TensorRecord> out;
    for (const ExpectedTensor& want : whisper_tensor_layout(hp)) {
        const std::string name = hf_tensor_name(want.name);
        auto it = tensors.find("model." + name);
        if (it == tensors.end()) it = tensors.find(name);
        if (it == tensors.end()) it = tensors.find(want.name);  // saved under the reference's names
        if (it == tensors.end())
            fail(file, "テンソル「model." + name + "」がありません (形 " + shape_text(want.shape) + " のテンソルが必要です)");
        const SafetensorsEntry& entry = it->second;
        if (!entry.readable)
            fail(file, "テンソル「" + it->first + "」の型 " + entry.dtype + " には対応していません (F32、F16、BF16)");
        TensorRecord rec = entry.record;
        // A conv bias is (d) here and (d, 1) in the layout: the same values.
        if (rec.shape.size() == 1 && want.shape.size() == 2 && want.shape[1] == 1) rec.shape.push_back(1);
        if (rec.shape != want.shape)
            fail(file, "テンソル「" + it->first + "」の形が違います (期待: " + shape_text(want.shape) +
                           "、ファイル: " + shape_text(rec.shape) + ")");
        rec.name = want.name;
        out.emplace(want.name, std::move(rec));
    }
    return out;
}

std::string hf_alphabet_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char b : bytes) {
        const uint16_t cp = code_point_of_byte()[static_cast<unsigned char>(b)];
        if (cp < 0x80) {
            text.push_back(static_cast<char>(cp));
        } else {
            text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return text;
}

std::string hf_tensor_name(const std::string& whisper_name) {
    // transformers' module names for the reference implementation's.
    static constexpr std::pair<std::string_view, std::string_view> kPieces[] = {
        {"encoder.positional_embedding", "encoder.embed_positions.weight"},
        {"decoder.positional_embedding", "decoder.embed_positions.weight"},
        {"decoder.token_embedding.", "decoder.embed_tokens."},
        {"encoder.ln_post.", "encoder.layer_norm."},
        {"decoder.ln.", "decoder.layer_norm."},
        {".blocks.", ".layers."},
        {".cross_attn_ln.", ".encoder_attn_layer_norm."},
        {".cross_attn.", ".encoder_attn."},
        {".attn_ln.", ".self_attn_layer_norm."},
        {".attn.", ".self_attn."},
        {".query.", ".q_proj."},
        {".key.", ".k_proj."},
        {".value.", ".v_proj."},
        {".out.", ".out_proj."},
        {".mlp.0.", ".fc1."},
        {".mlp.2.", ".fc2."},
        {".mlp_ln.", ".final_layer_norm."},
    };
    std::string s = whisper_name;
    for (const auto& [from, to] : kPieces) {
        const size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
    }
    return s;
}

bool is_hf_checkpoint_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) && std::filesystem::is_regular_file(folder / kHfConfigFile, ec);
}

}  // namespace olvadin::speech
