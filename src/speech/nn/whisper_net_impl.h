// The network's weights as placed for computing, shared by the file that builds them
// (whisper_net_build.cpp) and the one that runs them (whisper_net.cpp).
#pragma once

#include <mutex>
#include <vector>

#include "speech/nn/layers/layers.h"
#include "speech/tensor/threads.h"
#include "speech/nn/whisper_net.h"

namespace olvadin::speech {

struct EncoderBlock {
    nn::LayerNorm attn_ln;
    nn::Linear qkv;  // query, key, value stacked; query and key pre-scaled by d_head^-1/4
    nn::Linear out;
    nn::LayerNorm mlp_ln;
    nn::Linear mlp1, mlp2;
};

struct DecoderBlock {
    nn::LayerNorm attn_ln;
    nn::Linear qkv;  // as in the encoder
    nn::Linear out;
    nn::LayerNorm cross_ln;
    nn::Linear cross_q;   // pre-scaled
    nn::Linear cross_kv;  // key (pre-scaled) and value stacked; run once per window
    nn::Linear cross_out;
    nn::LayerNorm mlp_ln;
    nn::Linear mlp1, mlp2;
};

// Cross-attention keys/values of one window, per decoder layer.
struct CrossKeysValues {
    std::vector<nn::Tensor> k;  // (heads, d_head, n_audio_ctx), pre-scaled; int8, bf16 or float32
    std::vector<nn::Tensor> v;  // (heads, n_audio_ctx, d_head), the same type
    // int8 only: the scale of each row above, (heads, d_head) for the keys (one per channel)
    // and (heads, n_audio_ctx) for the values (one per position).
    std::vector<nn::Tensor> k_scale, v_scale;
    // int8 keys in quads (nn::pack_key_quads), for CPUs with VNNI.
    bool key_quads = false;
};

struct WhisperNet::Impl {
    nn::Placement where;
    int encoder_threads = 1;
    int decoder_threads = 1;
    std::unique_ptr<nn::Team> team;  // the decoder's threads, when more than one
    nn::ConvGelu conv1, conv2;
    nn::Tensor enc_pos;  // (n_audio_ctx, d)
    std::vector<EncoderBlock> encoder;
    nn::LayerNorm ln_post;
    nn::Tensor token_embedding;  // (n_vocab, d); undefined when the int8 vocabulary serves lookups
    nn::Tensor dec_pos;          // (n_text_ctx, d)
    std::vector<DecoderBlock> decoder;
    nn::LayerNorm dec_ln;
    nn::Linear vocab;  // logits against the token embedding

    // The last window's cross-attention keys/values and the features they came from.
    mutable std::mutex cross_mutex;
    mutable nn::Tensor cross_source;
    mutable std::shared_ptr<const CrossKeysValues> cross_cached;
    // The last self-attention cache handed out, for the next state of the same shape (the
    // window's next temperature): a fresh mapping would take a page fault on every page again.
    mutable std::mutex cache_mutex;
    mutable nn::Tensor spare_keys, spare_values;
};

}  // namespace olvadin::speech
