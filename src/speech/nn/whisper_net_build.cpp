// Building the network from its weights: names and shapes, compute type and device, and each
// layer's weights in the form its kernels want.
#include <algorithm>
#include <cmath>

#include "speech/device.h"
#include "speech/errors.h"
#include "speech/isa.h"
#include "speech/nn/ops/step_attention.h"
#include "speech/tensor/threads.h"
#include "speech/nn/whisper_net_impl.h"

namespace olvadin::speech {
namespace {

// Looks tensors up by name with their expected PyTorch shape.
class WeightTable {
public:
    WeightTable(const WhisperNet::WeightSource& source, std::string origin)
        : source_(source), origin_(std::move(origin)) {}

    // The weight as its source holds it, checked to have the expected shape.
    nn::WeightData get(const std::string& name, const std::vector<int64_t>& shape) const {
        nn::WeightData t = source_(name);
        if (!t.defined())
            throw ModelFileError(origin_ + ": テンソル \"" + name + "\" がありません（形 " +
                                 nn::shape_text(shape) + " のテンソルが必要です）。");
        if (t.shape() != shape)
            throw ModelFileError(origin_ + ": テンソル \"" + name + "\" の形が " +
                                 nn::shape_text(t.shape()) + " です（期待値は " +
                                 nn::shape_text(shape) + "）。");
        return t;
    }
    // As float32.
    nn::Tensor tensor(const std::string& name, const std::vector<int64_t>& shape) const {
        return get(name, shape).to_tensor();
    }

    // Conv biases are stored as (d, 1) in model files; (d) is accepted too.
    nn::Tensor vector_maybe_column(const std::string& name, int64_t d) const {
        const nn::WeightData t = source_(name);
        if (t.defined() && t.shape().size() == 2) return tensor(name, {d, 1}).reshape({d});
        return tensor(name, {d});
    }

private:
    const WhisperNet::WeightSource& source_;
    std::string origin_;
};

void check_hparams(const HParams& hp) {
    auto bad = [](const std::string& field, const std::string& expected, int64_t found) {
        throw ModelFileError("モデルのハイパーパラメータ " + field + " が不正です: " + expected +
                             " が必要ですが " + std::to_string(found) + " でした。");
    };
    auto in_range = [&](const char* field, int64_t v, int64_t lo, int64_t hi) {
        if (v < lo || v > hi)
            bad(field, std::to_string(lo) + "〜" + std::to_string(hi), v);
    };
    in_range("n_vocab", hp.n_vocab, 1, 1 << 20);
    in_range("n_audio_ctx", hp.n_audio_ctx, 1, 1 << 16);
    in_range("n_audio_state", hp.n_audio_state, 1, 1 << 14);
    in_range("n_audio_head", hp.n_audio_head, 1, 1 << 10);
    in_range("n_audio_layer", hp.n_audio_layer, 1, 1 << 10);
    in_range("n_text_ctx", hp.n_text_ctx, 1, 1 << 16);
    in_range("n_text_state", hp.n_text_state, 1, 1 << 14);
    in_range("n_text_head", hp.n_text_head, 1, 1 << 10);
    in_range("n_text_layer", hp.n_text_layer, 1, 1 << 10);
    in_range("n_mels", hp.n_mels, 1, 1 << 12);
    if (hp.n_audio_state % hp.n_audio_head != 0)
        bad("n_audio_head", "n_audio_state (" + std::to_string(hp.n_audio_state) + ") の約数",
            hp.n_audio_head);
    if (hp.n_text_state % hp.n_text_head != 0)
        bad("n_text_head", "n_text_state (" + std::to_string(hp.n_text_state) + ") の約数",
            hp.n_text_head);
    if (hp.n_audio_state != hp.n_text_state)
        bad("n_text_state", "n_audio_state と同じ値 " + std::to_string(hp.n_audio_state),
            hp.n_text_state);
}

nn::Placement choose_placement(const NetOptions& options, std::string& compute_type) {
    nn::Placement where;
    if (options.device == Device::cuda && !cuda_available())
        throw ComputeError(
            "デバイス \"cuda\" を使用できません: このビルドのエンジンは CUDA に対応していません"
            "（GPU での計算は含まれていません）。デバイスに \"cpu\" を指定してください。");
    compute_type = compute_type_name(options.compute_type);
    (void)cpu_isa();  // an unusable OLVADIN_MAX_ISA is refused here, before anything is built
    // float16 has no CPU kernels of its own: on the CPU it runs the float32 network.
    if (options.compute_type == ComputeType::int8) {
        // Without AVX2 (no int8 products worth having) the float32 layers are the portable path.
        where.int8 = nn::int8_form() != nn::Int8Form::none;
        where.bf16_caches = where.int8;
        where.int8_audio = where.int8;
        where.bf16_products = where.int8 && nn::bf16_kernels_available();
    }
    return where;
}

// Layer norms always run in float32, so their parameters stay float32.
nn::LayerNorm layer_norm(const WeightTable& w, const std::string& name, int64_t d) {
    return {w.tensor(name + ".weight", {d}), w.tensor(name + ".bias", {d})};
}

// Values (n) scaled.
nn::Tensor scaled(const nn::Tensor& t, double scale) {
    nn::Tensor out = t.clone();
    float* v = out.data<float>();
    for (int64_t i = 0; i < out.numel(); ++i) v[i] = static_cast<float>(v[i] * scale);
    return out;
}

// Vectors laid end to end.
nn::Tensor concatenated(const std::vector<nn::Tensor>& parts) {
    int64_t n = 0;
    for (const nn::Tensor& p : parts) n += p.numel();
    nn::Tensor out = nn::Tensor::empty({n});
    float* dst = out.data<float>();
    for (const nn::Tensor& p : parts) dst = std::copy(p.data<float>(), p.data<float>() + p.numel(), dst);
    return out;
}

}  // namespace

ComputeForms WhisperNet::compute_forms() const {
    const nn::Placement& where = impl_->where;
    return {isa_name(cpu_isa()), where.int8 ? nn::int8_form_name(nn::int8_form()) : "float32",
            where.bf16_products ? "bf16" : "float32",
            !where.int8_audio ? (where.bf16_caches ? "bf16" : "float32")
            : nn::audio_keys_in_quads(hparams_.n_text_state / hparams_.n_text_head) ? "int8-vnni"
                                                                                    : "int8",
            where.bf16_caches ? "bf16" : "float32", impl_->encoder_threads, impl_->decoder_threads};
}

WhisperNet::WhisperNet(const HParams& hparams, const std::map<std::string, nn::Tensor>& weights,
                       const NetOptions& options)
    : WhisperNet(
          hparams,
          [&weights](const std::string& name) {
              auto it = weights.find(name);
              return it == weights.end() ? nn::WeightData() : nn::WeightData::of(it->second);
          },
          options, "モデルの重み") {}

WhisperNet::WhisperNet(const HParams& hparams, const WeightSource& source,
                       const NetOptions& options, const std::string& origin)
    : hparams_(hparams), impl_(std::make_unique<Impl>()) {
    check_hparams(hparams_);
    Impl& m = *impl_;
    m.where = choose_placement(options, compute_type_);
    m.encoder_threads = options.num_threads > 0 ? options.num_threads : nn::usable_cores();
    // A step's pieces are a few hundred columns or one head each: more threads than this would
    // get slivers of work that cost more to hand over than to compute. Never more than the
    // encoder's, which are all the CPUs the network is given.
    constexpr int kMostDecoderThreads = 4;
    m.decoder_threads = options.decoder_threads > 0 ? options.decoder_threads
                                                    : std::min(kMostDecoderThreads, m.encoder_threads);
    if (m.decoder_threads > 1) m.team = std::make_unique<nn::Team>(m.decoder_threads);
    const nn::ThreadScope threads(m.encoder_threads);  // quantizing and packing run in parallel

    try {
        const WeightTable w(source, origin);
        const int64_t d = hparams_.n_audio_state;
        const double enc_scale = std::pow(double(d / hparams_.n_audio_head), -0.25);
        const double dec_scale = std::pow(double(d / hparams_.n_text_head), -0.25);

        m.conv1 = {nn::pack_conv_weight(w.tensor("encoder.conv1.weight", {d, hparams_.n_mels, 3})),
                   w.vector_maybe_column("encoder.conv1.bias", d), 1};
        m.conv2 = {nn::pack_conv_weight(w.tensor("encoder.conv2.weight", {d, d, 3})),
                   w.vector_maybe_column("encoder.conv2.bias", d), 2};
        m.enc_pos = w.tensor("encoder.positional_embedding", {hparams_.n_audio_ctx, d});

        // Query, key and value in one product; key has no bias. Scaling query and key by
        // d_head^-1/4 each is folded into their weights.
        // The decoder's products are split over its team's threads.
        nn::Placement step_where = m.where;
        step_where.parts = m.decoder_threads;
        // Without VNNI the decoder's inputs still have 8 bits (its many-row passes are short):
        // 7-bit ones flipped many of float32's close choices. The encoder and the audio
        // keys/values keep 7 bits there: 8 would double their products' time, for no
        // agreement that the closer choices of random weights can tell from noise.
        step_where.exact_inputs = true;
        auto stacked_qkv = [&](const std::string& p, double scale, const nn::Placement& where) {
            std::vector<nn::WeightRows> weight{{w.get(p + ".query.weight", {d, d}), scale},
                                               {w.get(p + ".key.weight", {d, d}), scale},
                                               {w.get(p + ".value.weight", {d, d})}};
            const nn::Tensor bias = concatenated({scaled(w.tensor(p + ".query.bias", {d}), scale),
                                                  nn::Tensor::zeros({d}), w.tensor(p + ".value.bias", {d})});
            return nn::Linear(weight, bias, where, true);
        };
        auto linear = [&](const std::string& p, int64_t out, int64_t in, const nn::Placement& where,
                          double scale = 1.0) {
            std::vector<nn::WeightRows> weight{{w.get(p + ".weight", {out, in}), scale}};
            nn::Tensor bias = w.tensor(p + ".bias", {out});
            if (scale != 1.0) bias = scaled(bias, scale);
            return nn::Linear(weight, bias, where, true);
        };

        // The parts every block has, encoder and decoder alike.
        auto self_attention_and_mlp = [&](auto& b, const std::string& p, double qk_scale, const nn::Placement& where) {
            b.attn_ln = layer_norm(w, p + ".attn_ln", d);
            b.qkv = stacked_qkv(p + ".attn", qk_scale, where);
            b.out = linear(p + ".attn.out", d, d, where);
            b.mlp_ln = layer_norm(w, p + ".mlp_ln", d);
            b.mlp1 = linear(p + ".mlp.0", 4 * d, d, where);
            b.mlp2 = linear(p + ".mlp.2", d, 4 * d, where);
        };

        for (int i = 0; i < hparams_.n_audio_layer; ++i) {
            const std::string p = "encoder.blocks." + std::to_string(i);
            EncoderBlock b;
            self_attention_and_mlp(b, p, enc_scale, m.where);
            m.encoder.push_back(std::move(b));
        }
        m.ln_post = layer_norm(w, "encoder.ln_post", d);

        const nn::WeightData token_embedding = w.get("decoder.token_embedding.weight", {hparams_.n_vocab, d});
        if (options.int8_logits && m.where.int8) {
            // One int8 table serves both the vocabulary product and the embedding lookup, so
            // no float32 copy of the largest tensor is kept.
            m.vocab = nn::Linear({{token_embedding}}, nn::Tensor(), step_where, true, /*keep_rows=*/true);
        } else {
            m.token_embedding = token_embedding.to_tensor();
            m.vocab = nn::Linear(m.token_embedding, nn::Tensor());
        }
        m.dec_pos = w.tensor("decoder.positional_embedding", {hparams_.n_text_ctx, d});
        for (int i = 0; i < hparams_.n_text_layer; ++i) {
            const std::string p = "decoder.blocks." + std::to_string(i);
            DecoderBlock b;
            self_attention_and_mlp(b, p, dec_scale, step_where);
            b.cross_ln = layer_norm(w, p + ".cross_attn_ln", d);
            b.cross_q = linear(p + ".cross_attn.query", d, d, step_where, dec_scale);
            b.cross_kv = nn::Linear({{w.get(p + ".cross_attn.key.weight", {d, d}), dec_scale},
                                     {w.get(p + ".cross_attn.value.weight", {d, d})}},
                                    concatenated({nn::Tensor::zeros({d}), w.tensor(p + ".cross_attn.value.bias", {d})}),
                                    m.where, true);
            b.cross_out = linear(p + ".cross_attn.out", d, d, step_where);
            m.decoder.push_back(std::move(b));
        }
        m.dec_ln = layer_norm(w, "decoder.ln", d);
        m.where.arena->release_scratch();
    } catch (...) {
        rethrow_as_compute_error("モデルの重みを計算用に配置できませんでした");
    }
}

WhisperNet::~WhisperNet() = default;

int WhisperNet::decoder_threads() const { return impl_->decoder_threads; }

}  // namespace olvadin::speech
