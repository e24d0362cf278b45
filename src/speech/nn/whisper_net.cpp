// Running the network: the encoder over a window, the decoder step by step with its caches,
// and the forced pass for word timing.
#include "platform/thread_exit.h"
#include "speech/nn/whisper_net.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/pages.h"
#include "speech/errors.h"
#include "speech/nn/ops/kernels.h"
#include "speech/tensor/bf16.h"
#include "speech/tensor/large_pages.h"
#include "speech/nn/ops/matmul.h"
#include "speech/nn/ops/step_attention.h"
#include "speech/tensor/threads.h"
#include "speech/nn/whisper_net_impl.h"

namespace olvadin::speech {
namespace {

using nn::DType;
using nn::Tensor;

// Query rows whose cross-attention scores are computed together in a multi-token pass.
constexpr int64_t kCrossQueryBlock = 64;

// tokens (batch, t) int64 -> (batch, t, d): rows of the float table, or dequantized from the
// int8 vocabulary table when that is the only copy.
Tensor embed(const WhisperNet::Impl& m, const Tensor& tokens, int64_t d) {
    Tensor out = Tensor::empty({tokens.size(0), tokens.size(1), d});
    const int64_t* id = tokens.data<int64_t>();
    float* row = out.data<float>();
    for (int64_t i = 0; i < tokens.numel(); ++i, row += d) {
        if (m.token_embedding.defined())
            std::memcpy(row, m.token_embedding.data<float>() + id[i] * d, sizeof(float) * static_cast<size_t>(d));
        else
            m.vocab.int8().dequantize_row(id[i], row);
    }
    return out;
}

// x += y, element by element (split over the calling thread's OpenMP threads when large).
void add_into(const Tensor& x, const Tensor& y) {
    nn::parallel_for(0, x.numel(), int64_t{1} << 16, [&](int64_t begin, int64_t end) {
        nn::add(x.data<float>() + begin, y.data<float>() + begin, end - begin);
    });
}

// A decoder pass runs its pieces on the network's team; OpenMP stays out, as waking its pool
// for each small operation costs more than the operation.
class DecoderThreads {
public:
    explicit DecoderThreads(const WhisperNet::Impl& m) : team_(m.team.get()) {}

private:
    nn::ThreadScope openmp_{1};
    nn::TeamScope team_;
};

// The rows (rows, width) of t (float32) in int8, each over its largest magnitude (zero stays
// exact); scale[r] gets what row r's codes stand for per unit.
Tensor rows_to_int8(const Tensor& t, int64_t rows, int64_t width, float* scale) {
    Tensor out = Tensor::empty({rows, width}, DType::i8);
    const float* src = t.data<float>();
    int8_t* dst = out.data<int8_t>();
    nn::parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) scale[r] = nn::quantize_row_int8(src + r * width, width, dst + r * width);
    });
    return out;
}

// The rows of an int8 tensor (rows, width) back in float32, each times its scale.
void int8_rows_to_f32(const int8_t* src, int64_t rows, int64_t width, const float* scale, float* dst) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < width; ++i) dst[r * width + i] = src[r * width + i] * scale[r];
}

// Splits [0, count) into one range per thread of the current team and runs fn(begin, end)
// for each.
template <typename Fn>
void for_ranges(int64_t count, const Fn& fn) {
    const int64_t parts = std::min<int64_t>(nn::team_size(), count);
    nn::run_shared(static_cast<int>(parts), [&](int part) {
        fn(count * part / parts, count * (part + 1) / parts);
    });
}

}  // namespace

Tensor WhisperNet::encode(const Tensor& mel_in) const {
    const Impl& m = *impl_;
    const nn::ThreadScope threads(m.encoder_threads);
    const int64_t frames = 2 * int64_t(hparams_.n_audio_ctx);
    const Tensor mel = mel_in.dim() == 2 ? mel_in.reshape({1, mel_in.size(0), mel_in.size(1)}) : mel_in;
    if (mel.dim() != 3 || mel.size(1) != hparams_.n_mels || mel.size(2) != frames || mel.size(0) < 1 ||
        mel.dtype() != DType::f32)
        throw ComputeError("エンコーダへの入力の形が " + nn::shape_text(mel_in.shape()) + " です（期待値は (" +
                           std::to_string(hparams_.n_mels) + ", " + std::to_string(frames) +
                           ") または (バッチ, " + std::to_string(hparams_.n_mels) + ", " +
                           std::to_string(frames) + ")）。");
    // A new window is coming: the last one's audio keys/values and spare self-attention cache
    // (tens of MB each) need not sit beside the encoder's temporaries.
    {
        std::lock_guard lock(m.cross_mutex);
        m.cross_cached.reset();
        m.cross_source = Tensor();
    }
    release_spare_cache();
    // Blocks the last window's decoding left for reuse (its audio keys and values among them)
    // have other sizes than the encoder's temporaries.
    nn::release_cached_storage();
    try {
        const int64_t batch = mel.size(0), n = hparams_.n_audio_ctx, d = hparams_.n_audio_state;
        const int64_t n_mels = hparams_.n_mels;
        Tensor out = Tensor::empty({batch, n, d});
        for (int64_t item = 0; item < batch; ++item) {
            // The convolutions read time-major rows: one frame's mel bands side by side.
            Tensor by_time = Tensor::empty({frames, n_mels});
            const float* src = mel[item].data<float>();
            float* dst = by_time.data<float>();
            for (int64_t c = 0; c < n_mels; ++c)
                for (int64_t f = 0; f < frames; ++f) dst[f * n_mels + c] = src[c * frames + f];
            Tensor x = m.conv2(m.conv1(by_time));  // (n, d)
            add_into(x, m.enc_pos);
            for (const EncoderBlock& b : m.encoder) {
                const Tensor qkv = b.qkv(b.attn_ln(x)).reshape({1, n, 3 * d});
                add_into(
                    x,
                    b.out(
                        nn::blocked_self_attention(qkv, hparams_.n_audio_head, m.where.bf16_products).reshape({n, d})));
                add_into(x, b.mlp2(b.mlp1(b.mlp_ln(x), nn::Activation::gelu)));
            }
            out[item].copy_from(m.ln_post(x));
        }
        return out;
    } catch (...) {
        rethrow_as_compute_error("エンコーダの計算に失敗しました");
    }
}

std::shared_ptr<const CrossKeysValues> WhisperNet::cross_attention(const Tensor& audio_features) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.cross_mutex);
    if (m.cross_cached && m.cross_source.same_as(audio_features)) return m.cross_cached;
    m.cross_cached.reset();  // the previous window's keys/values go before the next are made
    const nn::ThreadScope threads(m.encoder_threads);  // 1500 rows per product: every core helps
    const int64_t n = hparams_.n_audio_ctx;
    const int64_t d = hparams_.n_text_state;
    const int64_t heads = hparams_.n_text_head;
    const int64_t dh = d / heads;
    const Tensor af = audio_features.reshape({n, d});
    auto cross = std::make_shared<CrossKeysValues>();
    // With the int8 compute type they are kept in int8 (or bf16): a decoder step reads them all.
    const DType kept = m.where.bf16_caches ? DType::bf16 : DType::f32;
    cross->key_quads = m.where.int8_audio && nn::audio_keys_in_quads(dh);
    for (const DecoderBlock& b : m.decoder) {
        const Tensor kv = b.cross_kv(af);  // (n, 2d): keys then values of each position
        Tensor k = Tensor::empty({heads, dh, n});  // transposed, ready for q k^T
        Tensor v = Tensor::empty({heads, n, dh});
        const float* src = kv.data<float>();
        float* keys = k.data<float>();
        float* values = v.data<float>();
        nn::parallel_for(0, heads, 1, [&](int64_t h0, int64_t h1) {
            for (int64_t h = h0; h < h1; ++h)
                for (int64_t j = 0; j < n; ++j) {
                    const float* row = src + j * 2 * d + h * dh;
                    for (int64_t e = 0; e < dh; ++e) keys[(h * dh + e) * n + j] = row[e];
                    std::memcpy(values + (h * n + j) * dh, row + d, sizeof(float) * static_cast<size_t>(dh));
                }
        });
        if (m.where.int8_audio) {
            Tensor k_scale = Tensor::empty({heads, dh}), v_scale = Tensor::empty({heads, n});
            Tensor codes = rows_to_int8(k, heads * dh, n, k_scale.data<float>()).reshape({heads, dh, n});
            if (cross->key_quads) {
                Tensor quads = Tensor::empty({heads, dh, n}, DType::i8);
                nn::pack_key_quads(codes.data<int8_t>(), heads * dh, n, reinterpret_cast<uint8_t*>(quads.data<int8_t>()));
                codes = std::move(quads);
            }
            cross->k.push_back(std::move(codes));
            cross->v.push_back(rows_to_int8(v, heads * n, dh, v_scale.data<float>()).reshape({heads, n, dh}));
            cross->k_scale.push_back(std::move(k_scale));
            cross->v_scale.push_back(std::move(v_scale));
        } else {
            cross->k.push_back(k.to(kept));
            cross->v.push_back(v.to(kept));
        }
    }
    m.cross_source = audio_features;
    m.cross_cached = std::move(cross);
    return m.cross_cached;
}

void WhisperNet::release_spare_cache() const {
    std::lock_guard lock(impl_->cache_mutex);
    impl_->spare_keys = impl_->spare_values = Tensor();
}

DecoderState WhisperNet::begin(const Tensor& audio_features, int max_batch) const {
    // The int8 compute type keeps the cache in bf16, as it does the audio keys and values:
    // half the memory a step reads and the cache holds.
    return start(audio_features, max_batch, impl_->where.bf16_caches);
}

DecoderState WhisperNet::start(const Tensor& audio_features, int max_batch, bool bf16_cache) const {
    // The encoder's and the last pass's large temporaries are free by now, but kept for reuse
    // (ours and the allocator's); give them back before the decoder's cache fills.
    nn::release_cached_storage();
    platform::trim_heap();
    const Impl& m = *impl_;
    const int64_t n = hparams_.n_audio_ctx;
    const int64_t d = hparams_.n_text_state;
    const int64_t heads = hparams_.n_text_head;
    const int64_t dh = d / heads;
    const bool plain = audio_features.dim() == 2 && audio_features.size(0) == n && audio_features.size(1) == d;
    const bool batched = audio_features.dim() == 3 && audio_features.size(0) == 1 && audio_features.size(1) == n &&
                         audio_features.size(2) == d;
    if ((!plain && !batched) || audio_features.dtype() != DType::f32)
        throw ComputeError("デコーダに渡すエンコーダ出力の形が " + nn::shape_text(audio_features.shape()) +
                           " です（期待値は (" + std::to_string(n) + ", " + std::to_string(d) + ")）。");
    if (max_batch < 1 || max_batch > 1024)
        throw ComputeError("デコーダのバッチ数 " + std::to_string(max_batch) +
                           " は範囲外です（1〜1024）。");
    try {
        DecoderState state;
        state.max_batch_ = max_batch;
        state.cross_ = cross_attention(audio_features);
        // Room for the whole context, of which the system provides only the pages the text
        // reaches: nothing is copied as the text grows, and a short window costs what it uses.
        const nn::Shape shape = {hparams_.n_text_layer, max_batch, heads, hparams_.n_text_ctx, dh};
        const DType type = bf16_cache ? DType::bf16 : DType::f32;
        std::lock_guard lock(m.cache_mutex);
        // Whatever the last state left there is written again before it is read.
        auto unused = [](const Tensor& t) { return t.defined() && t.storage_users() == 1; };
        const bool spare_free = unused(m.spare_keys) && unused(m.spare_values);
        if (spare_free && m.spare_keys.shape() == shape && m.spare_keys.dtype() == type) {
            state.self_k_ = m.spare_keys;
            state.self_v_ = m.spare_values;
        } else {
            m.spare_keys = m.spare_values = Tensor();  // a free one of another shape goes first
            state.self_k_ = m.spare_keys = nn::empty_on_first_touch(shape, type);
            state.self_v_ = m.spare_values = nn::empty_on_first_touch(shape, type);
        }
        return state;
    } catch (...) {
        rethrow_as_compute_error("デコーダの準備に失敗しました");
    }
}

void DecoderState::reorder(const std::vector<int64_t>& sources) {
    const int64_t new_batch = static_cast<int64_t>(sources.size());
    if (new_batch < 1 || new_batch > max_batch_)
        throw ComputeError("デコーダの仮説の並べ替えが不正です: 行数 " + std::to_string(new_batch) +
                           " は 1〜" + std::to_string(max_batch_) + " の範囲外です。");
    for (int64_t s : sources)
        if (s < 0 || s >= batch_)
            throw ComputeError("デコーダの仮説の並べ替えが不正です: 元の行 " + std::to_string(s) +
                               " は 0〜" + std::to_string(batch_ - 1) + " の範囲外です。");
    // One hypothesis in row 0 branching out: what it has so far stays there, shared.
    if (batch_ == 1 && rows_[0] == 0 && new_batch > 1) shared_ = length_;
    // The first hypothesis to continue an old one keeps its cache row; each further one takes
    // a row nobody keeps and gets a copy. Beams mostly survive, so little is copied.
    std::vector<int> rows(static_cast<size_t>(new_batch), -1);
    std::vector<bool> kept(static_cast<size_t>(max_batch_), false);
    for (int64_t i = 0; i < new_batch; ++i) {
        const int row = rows_[static_cast<size_t>(sources[i])];
        if (!kept[row]) {
            kept[row] = true;
            rows[i] = row;
        }
    }
    int free_row = 0;
    for (int64_t i = 0; i < new_batch; ++i) {
        if (rows[i] >= 0) continue;
        while (kept[free_row]) ++free_row;
        kept[free_row] = true;
        rows[i] = free_row;
        copy_row(rows_[static_cast<size_t>(sources[i])], free_row);
    }
    rows_ = std::move(rows);
    batch_ = static_cast<int>(new_batch);
}

void DecoderState::copy_row(int from, int to) { copy_positions(from, to, shared_, length_); }

void DecoderState::copy_positions(int from, int to, int64_t begin, int64_t end) {
    if (end <= begin || from == to) return;
    for (const Tensor* cache : {&self_k_, &self_v_}) {
        // Per layer and head, the positions are one contiguous run.
        const int64_t layers = cache->size(0), rows = cache->size(1), heads = cache->size(2);
        const int64_t position_bytes = cache->size(4) * static_cast<int64_t>(nn::element_size(cache->dtype()));
        const int64_t head_bytes = cache->size(3) * position_bytes;
        auto* base = static_cast<char*>(cache->raw()) + begin * position_bytes;
        auto head_at = [&](int64_t l, int64_t row, int64_t h) { return base + ((l * rows + row) * heads + h) * head_bytes; };
        for (int64_t l = 0; l < layers; ++l)
            for (int64_t h = 0; h < heads; ++h)
                std::memcpy(head_at(l, to, h), head_at(l, from, h), static_cast<size_t>((end - begin) * position_bytes));
    }
}

void DecoderState::settle_rows() {
    for (int i = 0; i < batch_ && shared_ > 0; ++i) copy_positions(0, rows_[static_cast<size_t>(i)], 0, shared_);
    shared_ = 0;
    bool in_order = true;
    for (int i = 0; i < batch_; ++i) in_order = in_order && rows_[static_cast<size_t>(i)] == i;
    if (in_order) return;
    if (length_ > 0) {
        for (const Tensor* cache : {&self_k_, &self_v_}) {
            // Each layer's filled rows are gathered into a copy in hypothesis order, then put back.
            const int64_t layers = cache->size(0), heads = cache->size(2), capacity = cache->size(3);
            const size_t run = static_cast<size_t>(length_ * cache->size(4)) * nn::element_size(cache->dtype());
            const size_t head_bytes = static_cast<size_t>(capacity * cache->size(4)) * nn::element_size(cache->dtype());
            std::vector<char> gathered(static_cast<size_t>(batch_ * heads) * run);
            for (int64_t l = 0; l < layers; ++l) {
                char* layer = static_cast<char*>((*cache)[l].raw());
                for (int i = 0; i < batch_; ++i)
                    for (int64_t h = 0; h < heads; ++h)
                        std::memcpy(gathered.data() + (i * heads + h) * run,
                                    layer + (rows_[static_cast<size_t>(i)] * heads + h) * head_bytes, run);
                for (int i = 0; i < batch_; ++i)
                    for (int64_t h = 0; h < heads; ++h)
                        std::memcpy(layer + (i * heads + h) * head_bytes, gathered.data() + (i * heads + h) * run, run);
            }
        }
    }
    for (int i = 0; i < batch_; ++i) rows_[static_cast<size_t>(i)] = i;
}

Tensor WhisperNet::forward(DecoderState& state, const Tensor& tokens) const {
    const DecoderThreads threads(*impl_);
    return run_decoder(state, tokens, nullptr, nullptr);
}

Tensor WhisperNet::forward(DecoderState& state, std::span<const int64_t> ids) const {
    const auto n = static_cast<int64_t>(ids.size());
    const int64_t batch = state.batch();
    if (n == 0 || n % batch != 0)
        throw ComputeError("デコーダへのトークン数 " + std::to_string(n) + " が仮説の数 " + std::to_string(batch) +
                           " で割り切れません。");
    return forward(state, Tensor::wrap(const_cast<int64_t*>(ids.data()), {batch, n / batch}, DType::i64));
}

namespace {

// The self-attention of a pass over several new positions per hypothesis, the rows of the
// cache in hypothesis order: stores their keys and values, then attends with the causal mask.
void multi_position_self_attention(const Tensor& qkv, const Tensor& keys, const Tensor& values, int64_t batch,
                                   int64_t t, int64_t offset, int64_t heads, int64_t dh, float* out) {
    const int64_t d = heads * dh, len = offset + t, capacity = keys.size(2);
    const bool bf16 = keys.dtype() == DType::bf16;
    const size_t esize = nn::element_size(keys.dtype());
    const float* q_all = qkv.data<float>();
    auto head_base = [&](const Tensor& cache, int64_t b, int64_t h) {
        return static_cast<char*>(cache.raw()) + static_cast<size_t>((b * heads + h) * capacity * dh) * esize;
    };
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t i = 0; i < t; ++i)
            for (int64_t h = 0; h < heads; ++h) {
                const float* row = q_all + (b * t + i) * 3 * d + h * dh;
                const size_t at = static_cast<size_t>((offset + i) * dh) * esize;
                for (int part = 1; part <= 2; ++part) {
                    char* dst = head_base(part == 1 ? keys : values, b, h) + at;
                    if (bf16)
                        nn::to_bf16(row + part * d, dh, reinterpret_cast<uint16_t*>(dst));
                    else
                        std::memcpy(dst, row + part * d, sizeof(float) * static_cast<size_t>(dh));
                }
            }
    for_ranges(batch * heads, [&](int64_t begin, int64_t end) {
        thread_local platform::ThreadOwned<nn::GrowingBuffer<float>> score_buffer_owned, key_buffer_owned, value_buffer_owned;
        nn::GrowingBuffer<float>& score_buffer = score_buffer_owned.get();
        nn::GrowingBuffer<float>& key_buffer = key_buffer_owned.get();
        nn::GrowingBuffer<float>& value_buffer = value_buffer_owned.get();
        float* scores = score_buffer.get(static_cast<size_t>(t * len));
        for (int64_t task = begin; task < end; ++task) {
            const int64_t b = task / heads, h = task % heads;
            const float* k;
            const float* v;
            if (bf16) {
                float* kf = key_buffer.get(static_cast<size_t>(len * dh));
                float* vf = value_buffer.get(static_cast<size_t>(len * dh));
                nn::from_bf16(reinterpret_cast<const uint16_t*>(head_base(keys, b, h)), len * dh, kf);
                nn::from_bf16(reinterpret_cast<const uint16_t*>(head_base(values, b, h)), len * dh, vf);
                k = kf;
                v = vf;
            } else {
                k = reinterpret_cast<const float*>(head_base(keys, b, h));
                v = reinterpret_cast<const float*>(head_base(values, b, h));
            }
            nn::matmul({q_all + b * t * 3 * d + h * dh, t, dh, 3 * d, 1}, nn::transposed(k, dh, len),
                       nn::plain(scores, t, len));
            // Position i sees the cached positions and itself: columns j <= offset + i.
            nn::softmax_rows(scores, t, len, offset + 1);
            nn::matmul(nn::plain(scores, t, len), nn::plain(v, len, dh), {out + b * t * d + h * dh, t, dh, d, 1});
        }
    });
}

// Cross-attention of `rows` query rows (rows, d) against one layer's audio keys and values, a
// block of rows at a time: the scores of a whole text against the audio would be tens of MB.
// capture(h, r0, block rows, scores) sees each head's scores before softmax. bf16_products:
// bf16 keys/values are multiplied as they are, else widened to float32 a head at a time; int8
// ones (with their row scales k_scale, v_scale) are always widened.
template <typename Capture>
void blocked_cross_attention(const float* queries, int64_t rows, const Tensor& keys, const Tensor& values,
                             const float* k_scale, const float* v_scale, bool key_quads, int64_t heads, int64_t dh,
                             int64_t n_audio, bool bf16_products, float* out, const Capture& capture) {
    const int64_t d = heads * dh;
    const bool int8_kept = keys.dtype() == DType::i8;
    const bool bf16_kept = keys.dtype() == DType::bf16;
    const bool bf16 = bf16_kept && bf16_products;
    const size_t esize = nn::element_size(keys.dtype());
    for_ranges(heads, [&](int64_t h0, int64_t h1) {
        thread_local platform::ThreadOwned<nn::GrowingBuffer<float>> score_buffer_owned, key_buffer_owned, value_buffer_owned;
        nn::GrowingBuffer<float>& score_buffer = score_buffer_owned.get();
        nn::GrowingBuffer<float>& key_buffer = key_buffer_owned.get();
        nn::GrowingBuffer<float>& value_buffer = value_buffer_owned.get();
        thread_local platform::ThreadOwned<nn::GrowingBuffer<uint16_t>> query_buffer_owned, prob_buffer_owned;
        nn::GrowingBuffer<uint16_t>& query_buffer = query_buffer_owned.get();
        nn::GrowingBuffer<uint16_t>& prob_buffer = prob_buffer_owned.get();
        float* scores = score_buffer.get(static_cast<size_t>(kCrossQueryBlock * n_audio));
        for (int64_t h = h0; h < h1; ++h) {
            const char* k = static_cast<const char*>(keys.raw()) + static_cast<size_t>(h * dh * n_audio) * esize;
            const char* v = static_cast<const char*>(values.raw()) + static_cast<size_t>(h * n_audio * dh) * esize;
            if (int8_kept) {
                float* kf = key_buffer.get(static_cast<size_t>(dh * n_audio));
                float* vf = value_buffer.get(static_cast<size_t>(n_audio * dh));
                if (key_quads)
                    nn::unpack_key_quads(reinterpret_cast<const uint8_t*>(k), dh, n_audio, k_scale + h * dh, kf);
                else
                    int8_rows_to_f32(reinterpret_cast<const int8_t*>(k), dh, n_audio, k_scale + h * dh, kf);
                int8_rows_to_f32(reinterpret_cast<const int8_t*>(v), n_audio, dh, v_scale + h * n_audio, vf);
                k = reinterpret_cast<const char*>(kf);
                v = reinterpret_cast<const char*>(vf);
            } else if (bf16_kept && !bf16) {
                float* kf = key_buffer.get(static_cast<size_t>(dh * n_audio));
                float* vf = value_buffer.get(static_cast<size_t>(n_audio * dh));
                nn::from_bf16(reinterpret_cast<const uint16_t*>(k), dh * n_audio, kf);
                nn::from_bf16(reinterpret_cast<const uint16_t*>(v), n_audio * dh, vf);
                k = reinterpret_cast<const char*>(kf);
                v = reinterpret_cast<const char*>(vf);
            }
            for (int64_t r0 = 0; r0 < rows; r0 += kCrossQueryBlock) {
                const int64_t block = std::min(kCrossQueryBlock, rows - r0);
                const float* q = queries + r0 * d + h * dh;
                if (bf16) {
                    uint16_t* q16 = query_buffer.get(static_cast<size_t>(block * dh));
                    for (int64_t r = 0; r < block; ++r) nn::to_bf16(q + r * d, dh, q16 + r * dh);
                    nn::matmul(nn::plain(q16, block, dh, DType::bf16), nn::plain(k, dh, n_audio, DType::bf16),
                               nn::plain(scores, block, n_audio));
                } else {
                    nn::matmul({q, block, dh, d, 1}, nn::plain(k, dh, n_audio), nn::plain(scores, block, n_audio));
                }
                capture(h, r0, block, scores);
                nn::softmax_rows(scores, block, n_audio);
                float* o = out + r0 * d + h * dh;
                if (bf16) {
                    uint16_t* p16 = prob_buffer.get(static_cast<size_t>(block * n_audio));
                    nn::to_bf16(scores, block * n_audio, p16);
                    nn::matmul(nn::plain(p16, block, n_audio, DType::bf16), nn::plain(v, n_audio, dh, DType::bf16),
                               {o, block, dh, d, 1});
                } else {
                    nn::matmul(nn::plain(scores, block, n_audio), nn::plain(v, n_audio, dh), {o, block, dh, d, 1});
                }
            }
        }
    });
}

}  // namespace

Tensor WhisperNet::run_decoder(DecoderState& state, const Tensor& tokens_in,
                               const std::vector<std::pair<int, int>>* heads_wanted,
                               std::vector<Tensor>* captured) const {
    const Impl& m = *impl_;
    if (tokens_in.dim() != 2 || tokens_in.size(0) != state.batch_ || tokens_in.size(1) < 1 ||
        tokens_in.dtype() != DType::i64)
        throw ComputeError("デコーダへのトークン列の形が " + nn::shape_text(tokens_in.shape()) +
                           " です（期待値は (" + std::to_string(state.batch_) + ", 1 以上)）。");
    const int64_t batch = tokens_in.size(0);
    const int64_t t = tokens_in.size(1);
    const int64_t offset = state.length_;
    if (offset + t > hparams_.n_text_ctx)
        throw ComputeError("デコーダの文脈長を超えます: " + std::to_string(offset) + " + " +
                           std::to_string(t) + " トークンは上限 " +
                           std::to_string(hparams_.n_text_ctx) + " を超えています。");
    {
        const int64_t* ids = tokens_in.data<int64_t>();
        for (int64_t i = 0; i < tokens_in.numel(); ++i)
            if (ids[i] < 0 || ids[i] >= hparams_.n_vocab)
                throw ComputeError("トークン ID " + std::to_string(ids[i]) + " は語彙の範囲 0〜" +
                                   std::to_string(hparams_.n_vocab - 1) + " の外です。");
    }
    try {
        const int64_t d = hparams_.n_text_state;
        const int64_t heads = hparams_.n_text_head;
        const int64_t dh = d / heads;
        const int64_t len = offset + t;
        const int64_t n_audio = hparams_.n_audio_ctx;
        // A single new position runs the step attention, which reads each hypothesis's cache
        // row wherever it is; a pass over several positions wants the rows in order.
        const bool bf16_cache = state.self_k_.dtype() == DType::bf16;
        const bool step = t == 1;
        if (!step) state.settle_rows();
        Tensor x = embed(m, tokens_in, d);
        for (int64_t b = 0; b < batch; ++b)
            nn::add(x.data<float>() + b * t * d, m.dec_pos.data<float>() + offset * d, t * d);
        for (size_t l = 0; l < m.decoder.size(); ++l) {
            const DecoderBlock& b = m.decoder[l];
            const Tensor keys = state.self_k_[static_cast<int64_t>(l)], values = state.self_v_[static_cast<int64_t>(l)];
            Tensor o = Tensor::empty({batch, t, d});
            const Tensor qkv = b.qkv(b.attn_ln(x));  // (batch, t, 3d)
            if (step) {
                const nn::StepCache cache{keys.raw(), values.raw(), bf16_cache, heads, keys.size(2), dh, state.shared_};
                for_ranges(heads, [&](int64_t h0, int64_t h1) {
                    nn::step_self_attention(qkv.data<float>(), 3 * d, state.rows_.data(), batch, offset, cache,
                                            o.data<float>(), h0, h1);
                });
            } else {
                multi_position_self_attention(qkv, keys, values, batch, t, offset, heads, dh, o.data<float>());
            }
            add_into(x, b.out(o));

            // Every hypothesis attends to the same audio: the batch folds into the rows.
            const Tensor& ck = state.cross_->k[l];
            const Tensor& cv = state.cross_->v[l];
            const Tensor cq = b.cross_q(b.cross_ln(x));  // (batch, t, d)
            Tensor co = Tensor::empty({batch, t, d});
            const bool int8_audio = ck.dtype() == DType::i8;
            const float* k_scale = int8_audio ? state.cross_->k_scale[l].data<float>() : nullptr;
            const float* v_scale = int8_audio ? state.cross_->v_scale[l].data<float>() : nullptr;
            if (step && int8_audio && !captured && nn::step_cross_attention_supports(dh)) {
                const nn::CrossKeysValues8 audio{ck.data<int8_t>(), cv.data<int8_t>(), k_scale, v_scale, heads,
                                                 n_audio, dh, state.cross_->key_quads};
                for_ranges(heads, [&](int64_t h0, int64_t h1) {
                    nn::step_cross_attention(cq.data<float>(), batch, audio, co.data<float>(), h0, h1);
                });
            } else if (step && ck.dtype() == DType::bf16 && !captured && nn::step_cross_attention_supports(dh)) {
                const nn::CrossKeysValuesBf16 audio{ck.data<uint16_t>(), cv.data<uint16_t>(), heads, n_audio, dh};
                for_ranges(heads, [&](int64_t h0, int64_t h1) {
                    nn::step_cross_attention(cq.data<float>(), batch, audio, co.data<float>(), h0, h1);
                });
            } else {
                blocked_cross_attention(cq.data<float>(), batch * t, ck, cv, k_scale, v_scale,
                                        state.cross_->key_quads, heads, dh, n_audio,
                                        m.where.bf16_products, co.data<float>(),
                                        [&](int64_t h, int64_t r0, int64_t rows, const float* scores) {
                                            if (!captured) return;
                                            for (size_t k = 0; k < heads_wanted->size(); ++k)
                                                if ((*heads_wanted)[k].first == static_cast<int>(l) &&
                                                    (*heads_wanted)[k].second == h)
                                                    std::memcpy((*captured)[k].data<float>() + r0 * n_audio, scores,
                                                                sizeof(float) * static_cast<size_t>(rows * n_audio));
                                        });
            }
            add_into(x, b.cross_out(co));

            add_into(x, b.mlp2(b.mlp1(b.mlp_ln(x), nn::Activation::gelu)));
        }
        state.length_ = static_cast<int>(len);
        Tensor out = m.dec_ln(x);
        // A pass over many positions (a prompt) leaves tens of MB of freed temporaries that
        // would otherwise stay mapped through all the steps that follow.
        if (t > 1) {
            nn::release_cached_storage();
            platform::trim_heap();
        }
        return out;
    } catch (...) {
        rethrow_as_compute_error("デコーダの計算に失敗しました");
    }
}

Tensor WhisperNet::logits(const Tensor& hidden) const {
    const DecoderThreads threads(*impl_);
    try {
        return impl_->vocab(hidden);
    } catch (...) {
        rethrow_as_compute_error("ロジットの計算に失敗しました");
    }
}

ForcedPass WhisperNet::forced_pass(const Tensor& audio_features, const std::vector<int>& tokens,
                                   const std::vector<std::pair<int, int>>& heads, bool with_logits) const {
    for (const auto& [layer, head] : heads)
        if (layer < 0 || layer >= hparams_.n_text_layer || head < 0 || head >= hparams_.n_text_head)
            throw ComputeError("アラインメントヘッド (層 " + std::to_string(layer) + ", ヘッド " +
                               std::to_string(head) + ") はモデルにありません（層 0〜" +
                               std::to_string(hparams_.n_text_layer - 1) + "、ヘッド 0〜" +
                               std::to_string(hparams_.n_text_head - 1) + "）。");
    if (tokens.empty()) throw ComputeError("強制デコードのトークン列が空です。");
    // One pass over the whole text: its keys and values never come back, so they stay exact.
    DecoderState state = start(audio_features, 1, false);
    const DecoderThreads threads(*impl_);
    const auto t = static_cast<int64_t>(tokens.size());
    std::vector<int64_t> ids(tokens.begin(), tokens.end());
    const Tensor input = Tensor::wrap(ids.data(), {1, t}, DType::i64);
    ForcedPass result;
    // Each wanted head's scores are copied out as its layer runs, so no layer's whole
    // (heads, tokens, audio) score tensor outlives that layer.
    result.cross_qk = Tensor::empty({static_cast<int64_t>(heads.size()), t, hparams_.n_audio_ctx});
    std::vector<Tensor> per_head;
    for (int64_t k = 0; k < result.cross_qk.size(0); ++k) per_head.push_back(result.cross_qk[k]);
    result.hidden = run_decoder(state, input, &heads, &per_head)[0];
    if (with_logits) result.logits = logits(result.hidden);
    return result;
}

}  // namespace olvadin::speech
