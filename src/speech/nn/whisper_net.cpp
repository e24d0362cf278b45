// Running the network: the encoder over a window, the decoder step by step with its caches,
// and the forced pass for word timing.
#include "speech/nn/whisper_net.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "speech/errors.h"
#include "speech/nn/large_pages.h"
#include "speech/nn/step_attention.h"
#include "speech/nn/threads.h"
#include "speech/nn/whisper_net_impl.h"

namespace olvadin::speech {
namespace {

// Self-attention cache positions allocated when a window starts.
constexpr int64_t kFirstCacheCapacity = 128;
// Query rows whose cross-attention scores are computed together in a multi-token pass.
constexpr int64_t kCrossQueryBlock = 64;

// tokens (batch, t) int64 -> (batch, t, d): from the float table, or dequantized from the
// int8 vocabulary table when that is the only copy.
at::Tensor embed(const WhisperNet::Impl& m, const at::Tensor& tokens) {
    if (m.token_embedding.defined()) return at::embedding(m.token_embedding, tokens);
    const nn::Int8Matmul& table = m.vocab.int8();
    const at::Tensor ids = tokens.contiguous();
    at::Tensor out = at::empty({ids.size(0), ids.size(1), table.in_features()}, at::kFloat);
    const int64_t* id = ids.data_ptr<int64_t>();
    float* row = out.data_ptr<float>();
    for (int64_t i = 0; i < ids.numel(); ++i, row += table.in_features()) table.dequantize_row(id[i], row);
    return out;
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

// Splits heads [0, heads) into one range per thread of the current team and runs fn(begin, end)
// for each.
template <typename Fn>
void for_head_ranges(int64_t heads, const Fn& fn) {
    const int64_t parts = std::min<int64_t>(nn::team_size(), heads);
    nn::run_shared(static_cast<int>(parts), [&](int part) {
        fn(heads * part / parts, heads * (part + 1) / parts);
    });
}

}  // namespace

at::Tensor WhisperNet::encode(const at::Tensor& mel_in) const {
    c10::InferenceMode guard;
    const Impl& m = *impl_;
    const nn::ThreadScope threads(m.encoder_threads);
    const int64_t frames = 2 * int64_t(hparams_.n_audio_ctx);
    at::Tensor mel = mel_in.dim() == 2 ? mel_in.unsqueeze(0) : mel_in;
    if (mel.dim() != 3 || mel.size(1) != hparams_.n_mels || mel.size(2) != frames || mel.size(0) < 1)
        throw ComputeError("エンコーダへの入力の形が " + nn::shape_text(mel_in.sizes()) + " です（期待値は (" +
                           std::to_string(hparams_.n_mels) + ", " + std::to_string(frames) +
                           ") または (バッチ, " + std::to_string(hparams_.n_mels) + ", " +
                           std::to_string(frames) + ")）。");
    // A new window is coming: the last one's audio keys/values and spare self-attention cache
    // (tens of MB each) need not sit beside the encoder's temporaries.
    {
        std::lock_guard lock(m.cross_mutex);
        m.cross_cached.reset();
        m.cross_source = at::Tensor();
    }
    release_spare_cache();
    try {
        at::Tensor x = mel.to(m.where.device, m.where.dtype);
        x = at::gelu(at::conv1d(x, m.conv1_w, m.conv1_b, 1, 1));
        x = at::gelu(at::conv1d(x, m.conv2_w, m.conv2_b, 2, 1));
        x = (x.transpose(1, 2) + m.enc_pos).contiguous();  // (batch, n, d)
        for (const EncoderBlock& b : m.encoder) {
            x.add_(b.out(nn::blocked_self_attention(b.qkv(b.attn_ln(x)), hparams_.n_audio_head, m.where.bf16)));
            at::Tensor hidden = b.mlp1(b.mlp_ln(x));
            x.add_(b.mlp2(at::gelu_(hidden)));
        }
        return m.ln_post(x);
    } catch (...) {
        rethrow_as_compute_error("エンコーダの計算に失敗しました");
    }
}

std::shared_ptr<const CrossKeysValues> WhisperNet::cross_attention(const at::Tensor& audio_features) const {
    const Impl& m = *impl_;
    std::lock_guard lock(m.cross_mutex);
    if (m.cross_cached && m.cross_source.unsafeGetTensorImpl() == audio_features.unsafeGetTensorImpl() &&
        m.cross_source.data_ptr() == audio_features.data_ptr())
        return m.cross_cached;
    m.cross_cached.reset();  // the previous window's keys/values go before the next are made
    const nn::ThreadScope threads(m.encoder_threads);  // 1500 rows per product: every core helps
    const int64_t n = hparams_.n_audio_ctx;
    const int64_t d = hparams_.n_text_state;
    const int64_t heads = hparams_.n_text_head;
    const int64_t dh = d / heads;
    const at::Tensor af = audio_features.reshape({n, d}).to(m.where.device, m.where.dtype);
    auto cross = std::make_shared<CrossKeysValues>();
    // With the int8 compute type they are kept in bf16: a decoder step reads them all.
    const at::ScalarType kept = m.where.bf16 ? at::kBFloat16 : m.where.dtype;
    for (const DecoderBlock& b : m.decoder) {
        at::Tensor kv = b.cross_kv(af).view({n, 2, heads, dh}).permute({1, 2, 0, 3});
        cross->k.push_back(kv[0].transpose(1, 2).to(kept).contiguous());  // ready for q k^T
        cross->v.push_back(kv[1].to(kept).contiguous());
    }
    m.cross_source = audio_features;
    m.cross_cached = std::move(cross);
    return m.cross_cached;
}

void WhisperNet::release_spare_cache() const {
    std::lock_guard lock(impl_->cache_mutex);
    impl_->spare_keys = impl_->spare_values = at::Tensor();
}

DecoderState WhisperNet::begin(const at::Tensor& audio_features, int max_batch) const {
    // The int8 compute type keeps the cache in bf16, as it does the audio keys and values:
    // half the memory a step reads and the cache holds.
    return start(audio_features, max_batch, impl_->where.bf16);
}

DecoderState WhisperNet::start(const at::Tensor& audio_features, int max_batch, bool bf16_cache) const {
    c10::InferenceMode guard;
#if defined(__GLIBC__)
    // The encoder's and the last pass's large temporaries are free by now, but the allocator
    // keeps them mapped; give them back before the decoder's cache fills.
    malloc_trim(0);
#endif
    const Impl& m = *impl_;
    const int64_t n = hparams_.n_audio_ctx;
    const int64_t d = hparams_.n_text_state;
    const int64_t heads = hparams_.n_text_head;
    const int64_t dh = d / heads;
    const at::Tensor af = audio_features.dim() == 2 ? audio_features.unsqueeze(0) : audio_features;
    if (af.dim() != 3 || af.size(0) != 1 || af.size(1) != n || af.size(2) != d)
        throw ComputeError("デコーダに渡すエンコーダ出力の形が " + nn::shape_text(audio_features.sizes()) +
                           " です（期待値は (" + std::to_string(n) + ", " + std::to_string(d) + ")）。");
    if (max_batch < 1 || max_batch > 1024)
        throw ComputeError("デコーダのバッチ数 " + std::to_string(max_batch) +
                           " は範囲外です（1〜1024）。");
    try {
        DecoderState state;
        state.max_batch_ = max_batch;
        state.cross_ = cross_attention(audio_features);
        if (m.where.device.is_cpu()) {
            // Room for the whole context, of which the system provides only the pages the
            // text reaches: nothing is copied as the text grows, and a short window costs
            // what it uses.
            const std::vector<int64_t> shape = {hparams_.n_text_layer, max_batch, heads, hparams_.n_text_ctx, dh};
            const at::ScalarType type = bf16_cache ? at::kBFloat16 : m.where.dtype;
            std::lock_guard lock(m.cache_mutex);
            // Whatever the last state left there is written again before it is read.
            auto unused = [](const at::Tensor& t) { return t.defined() && t.use_count() == 1 && t.storage().use_count() == 1; };
            const bool spare_free = unused(m.spare_keys) && unused(m.spare_values);
            if (spare_free && m.spare_keys.sizes() == at::IntArrayRef(shape) && m.spare_keys.scalar_type() == type) {
                state.self_k_ = m.spare_keys;
                state.self_v_ = m.spare_values;
            } else {
                m.spare_keys = m.spare_values = at::Tensor();  // a free one of another shape goes first
                state.self_k_ = m.spare_keys = nn::empty_on_first_touch(shape, type);
                state.self_v_ = m.spare_values = nn::empty_on_first_touch(shape, type);
            }
        } else {
            // Most windows' text fits the first capacity; longer ones grow it a few times.
            const int64_t capacity = std::min<int64_t>(kFirstCacheCapacity, hparams_.n_text_ctx);
            state.self_k_ = at::empty({hparams_.n_text_layer, max_batch, heads, capacity, dh}, m.act());
            state.self_v_ = at::empty_like(state.self_k_);
        }
        return state;
    } catch (...) {
        rethrow_as_compute_error("デコーダの準備に失敗しました");
    }
}

void DecoderState::reorder(const std::vector<int64_t>& sources) {
    c10::InferenceMode guard;
    const int64_t new_batch = static_cast<int64_t>(sources.size());
    if (new_batch < 1 || new_batch > max_batch_)
        throw ComputeError("デコーダの仮説の並べ替えが不正です: 行数 " + std::to_string(new_batch) +
                           " は 1〜" + std::to_string(max_batch_) + " の範囲外です。");
    for (int64_t s : sources)
        if (s < 0 || s >= batch_)
            throw ComputeError("デコーダの仮説の並べ替えが不正です: 元の行 " + std::to_string(s) +
                               " は 0〜" + std::to_string(batch_ - 1) + " の範囲外です。");
    // One hypothesis in row 0 branching out: what it has so far stays there, shared.
    if (batch_ == 1 && rows_[0] == 0 && new_batch > 1 && self_k_.device().is_cpu() && self_k_.is_contiguous())
        shared_ = length_;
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
    for (at::Tensor* cache : {&self_k_, &self_v_}) {
        if (cache->device().is_cpu() && cache->is_contiguous()) {
            // Per layer and head, the positions are one contiguous run.
            const int64_t layers = cache->size(0), rows = cache->size(1), heads = cache->size(2);
            const int64_t position_bytes = cache->size(4) * cache->element_size();
            const int64_t head_bytes = cache->size(3) * position_bytes;
            auto* base = static_cast<char*>(cache->data_ptr()) + begin * position_bytes;
            auto head_at = [&](int64_t l, int64_t row, int64_t h) { return base + ((l * rows + row) * heads + h) * head_bytes; };
            for (int64_t l = 0; l < layers; ++l)
                for (int64_t h = 0; h < heads; ++h)
                    std::memcpy(head_at(l, to, h), head_at(l, from, h), static_cast<size_t>((end - begin) * position_bytes));
        } else {
            at::Tensor run = cache->narrow(3, begin, end - begin);
            run.select(1, to).copy_(run.select(1, from));
        }
    }
}

void DecoderState::settle_rows() {
    for (int i = 0; i < batch_ && shared_ > 0; ++i) copy_positions(0, rows_[static_cast<size_t>(i)], 0, shared_);
    shared_ = 0;
    bool in_order = true;
    for (int i = 0; i < batch_; ++i) in_order = in_order && rows_[static_cast<size_t>(i)] == i;
    if (in_order) return;
    if (length_ > 0) {
        const at::Tensor order = at::tensor(std::vector<int64_t>(rows_.begin(), rows_.end()), at::kLong)
                                     .to(self_k_.device());
        for (at::Tensor* cache : {&self_k_, &self_v_}) {
            at::Tensor filled = cache->narrow(3, 0, length_);
            at::Tensor moved = filled.index_select(1, order);
            filled.narrow(1, 0, batch_).copy_(moved);
        }
    }
    for (int i = 0; i < batch_; ++i) rows_[static_cast<size_t>(i)] = i;
}

at::Tensor WhisperNet::forward(DecoderState& state, const at::Tensor& tokens) const {
    c10::InferenceMode guard;
    const DecoderThreads threads(*impl_);
    return run_decoder(state, tokens, nullptr, nullptr);
}

at::Tensor WhisperNet::run_decoder(DecoderState& state, const at::Tensor& tokens_in,
                                   const std::vector<std::pair<int, int>>* heads_wanted,
                                   std::vector<at::Tensor>* captured) const {
    const Impl& m = *impl_;
    if (tokens_in.dim() != 2 || tokens_in.size(0) != state.batch_ || tokens_in.size(1) < 1)
        throw ComputeError("デコーダへのトークン列の形が " + nn::shape_text(tokens_in.sizes()) +
                           " です（期待値は (" + std::to_string(state.batch_) + ", 1 以上)）。");
    const int64_t batch = tokens_in.size(0);
    const int64_t t = tokens_in.size(1);
    const int64_t offset = state.length_;
    if (offset + t > hparams_.n_text_ctx)
        throw ComputeError("デコーダの文脈長を超えます: " + std::to_string(offset) + " + " +
                           std::to_string(t) + " トークンは上限 " +
                           std::to_string(hparams_.n_text_ctx) + " を超えています。");
    at::Tensor tokens = tokens_in.to(at::kLong);
    {
        at::Tensor host = tokens.device().is_cpu() ? tokens : tokens.cpu();
        host = host.contiguous();
        const int64_t* ids = host.data_ptr<int64_t>();
        for (int64_t i = 0; i < host.numel(); ++i)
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
        tokens = tokens.to(m.where.device);
        if (len > state.self_k_.size(3)) {
            const int64_t capacity = std::min<int64_t>(std::max(2 * state.self_k_.size(3), len), hparams_.n_text_ctx);
            auto grow = [&](at::Tensor& cache) {
                std::vector<int64_t> shape(cache.sizes().begin(), cache.sizes().end());
                shape[3] = capacity;
                at::Tensor bigger = at::empty(shape, cache.options());
                bigger.narrow(3, 0, offset).copy_(cache.narrow(3, 0, offset));
                cache = bigger;
            };
            grow(state.self_k_);
            grow(state.self_v_);
        }
        // A single new position on the CPU runs our own step attention, which reads each
        // hypothesis's cache row wherever it is; every other case wants the rows in order.
        const bool bf16_cache = state.self_k_.scalar_type() == at::kBFloat16;
        const bool step = t == 1 && state.self_k_.device().is_cpu() &&
                          (state.self_k_.scalar_type() == at::kFloat || bf16_cache) && state.self_k_.is_contiguous();
        if (!step) state.settle_rows();
        at::Tensor x = embed(m, tokens) + m.dec_pos.narrow(0, offset, t);
        at::Tensor mask;
        if (t > 1)  // position i sees cached positions and itself: columns j <= offset + i
            mask = at::full({t, len}, -std::numeric_limits<float>::infinity(), m.act())
                       .triu_(offset + 1);
        for (size_t l = 0; l < m.decoder.size(); ++l) {
            const DecoderBlock& b = m.decoder[l];
            at::Tensor o;
            if (step) {
                const at::Tensor qkv = b.qkv(b.attn_ln(x)).reshape({batch, 3 * d}).contiguous();
                o = at::empty({batch, t, d}, x.options());
                const nn::StepCache cache{state.self_k_[l].data_ptr(), state.self_v_[l].data_ptr(), bf16_cache,
                                          heads, state.self_k_.size(3), dh, state.shared_};
                for_head_ranges(heads, [&](int64_t h0, int64_t h1) {
                    nn::step_self_attention(qkv.data_ptr<float>(), 3 * d, state.rows_.data(), batch, offset, cache,
                                            o.data_ptr<float>(), h0, h1);
                });
            } else {
                at::Tensor qkv = b.qkv(b.attn_ln(x)).view({batch, t, 3, heads, dh}).permute({2, 0, 3, 1, 4});
                at::Tensor cache_k = state.self_k_[l].narrow(0, 0, batch);
                at::Tensor cache_v = state.self_v_[l].narrow(0, 0, batch);
                cache_k.narrow(2, offset, t).copy_(qkv[1]);
                cache_v.narrow(2, offset, t).copy_(qkv[2]);
                at::Tensor q = qkv[0].reshape({batch * heads, t, dh});
                at::Tensor keys = cache_k.narrow(2, 0, len).reshape({batch * heads, len, dh}).to(x.scalar_type());
                at::Tensor values = cache_v.narrow(2, 0, len).reshape({batch * heads, len, dh}).to(x.scalar_type());
                at::Tensor scores = at::bmm(q, keys.transpose(1, 2));  // (batch*heads, t, len)
                if (mask.defined()) scores.add_(mask);
                at::Tensor probs = at::softmax(scores, -1, at::kFloat).to(x.scalar_type());
                o = at::bmm(probs, values).view({batch, heads, t, dh}).permute({0, 2, 1, 3}).reshape({batch, t, d});
            }
            x.add_(b.out(o));

            // Every hypothesis attends to the same audio: fold the batch into the rows.
            const at::Tensor& ck = state.cross_->k[l];
            const at::Tensor& cv = state.cross_->v[l];
            const bool bf16 = ck.scalar_type() == at::kBFloat16;
            if (step && bf16 && !captured && nn::step_cross_attention_supports(dh)) {
                const at::Tensor cq = b.cross_q(b.cross_ln(x)).reshape({batch, d}).contiguous();
                at::Tensor co = at::empty({batch, t, d}, x.options());
                const nn::CrossKeysValuesBf16 audio{static_cast<const uint16_t*>(ck.data_ptr()),
                                                    static_cast<const uint16_t*>(cv.data_ptr()), heads, n_audio, dh};
                for_head_ranges(heads, [&](int64_t h0, int64_t h1) {
                    nn::step_cross_attention(cq.data_ptr<float>(), batch, audio, co.data_ptr<float>(), h0, h1);
                });
                x.add_(b.cross_out(co));
                x.add_(b.mlp2(at::gelu(b.mlp1(b.mlp_ln(x)))));
                continue;
            }
            // A block of query rows at a time: the scores of a whole text against the audio
            // would be tens of MB per layer.
            const at::Tensor cq = b.cross_q(b.cross_ln(x)).view({batch * t, heads, dh}).transpose(0, 1);
            at::Tensor co = at::empty({heads, batch * t, dh}, x.options());
            for (int64_t r0 = 0; r0 < batch * t; r0 += kCrossQueryBlock) {
                const int64_t rows = std::min(kCrossQueryBlock, batch * t - r0);
                const at::Tensor q = cq.narrow(1, r0, rows);
                const at::Tensor cs = bf16 ? nn::matmul_bf16(q.to(at::kBFloat16), ck)
                                           : at::bmm(q.contiguous(), ck);  // (heads, rows, n_audio)
                if (captured)
                    for (size_t k = 0; k < heads_wanted->size(); ++k)
                        if ((*heads_wanted)[k].first == static_cast<int>(l))
                            (*captured)[k].view({batch * t, n_audio}).narrow(0, r0, rows).copy_(cs[(*heads_wanted)[k].second]);
                const at::Tensor cp = at::softmax(cs, -1, at::kFloat);
                co.narrow(1, r0, rows).copy_(bf16 ? nn::matmul_bf16(cp.to(at::kBFloat16), cv)
                                                  : at::bmm(cp.to(x.scalar_type()), cv));
            }
            x.add_(b.cross_out(co.transpose(0, 1).reshape({batch, t, d})));

            x.add_(b.mlp2(at::gelu(b.mlp1(b.mlp_ln(x)))));
        }
        state.length_ = static_cast<int>(len);
        at::Tensor out = m.dec_ln(x);
#if defined(__GLIBC__)
        // A pass over many positions (a prompt) leaves tens of MB of freed attention scores
        // that the allocator would keep mapped through all the steps that follow.
        if (t > 1) malloc_trim(0);
#endif
        return out;
    } catch (...) {
        rethrow_as_compute_error("デコーダの計算に失敗しました");
    }
}

at::Tensor WhisperNet::logits(const at::Tensor& hidden) const {
    c10::InferenceMode guard;
    const DecoderThreads threads(*impl_);
    try {
        return impl_->vocab(hidden).to(at::kFloat);
    } catch (...) {
        rethrow_as_compute_error("ロジットの計算に失敗しました");
    }
}

ForcedPass WhisperNet::forced_pass(const at::Tensor& audio_features, const std::vector<int>& tokens,
                                   const std::vector<std::pair<int, int>>& heads, bool with_logits) const {
    c10::InferenceMode guard;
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
    at::Tensor input = at::tensor(ids, at::kLong).view({1, t});
    ForcedPass result;
    // Each wanted head's scores are copied out as its layer runs, so no layer's whole
    // (heads, tokens, audio) score tensor outlives that layer.
    result.cross_qk = at::empty({static_cast<int64_t>(heads.size()), t, hparams_.n_audio_ctx}, at::kFloat);
    std::vector<at::Tensor> per_head;
    for (int64_t k = 0; k < result.cross_qk.size(0); ++k) per_head.push_back(result.cross_qk[k].unsqueeze(0));
    result.hidden = run_decoder(state, input, &heads, &per_head)[0];
    if (with_logits) result.logits = logits(result.hidden).to(at::kCPU);
    return result;
}

}  // namespace olvadin::speech
