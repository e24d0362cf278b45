// The Whisper encoder-decoder network on oneDNN and our own kernels, on the CPU. Weights are put
// in the compute type's form once, when the network is built; afterwards every call only runs
// kernels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/device.h"
#include "speech/model/ggml_file.h"
#include "speech/tensor/tensor.h"
#include "speech/tensor/weight_data.h"

namespace olvadin::speech {

struct NetOptions {
    Device device = Device::cpu;
    ComputeType compute_type = ComputeType::float32;
    int num_threads = 0;                   // threads of the encoder's products; 0 = every CPU this process may use
    int decoder_threads = 0;               // threads sharing a decoder step's pieces; 0 = as many as num_threads, up to 4
    bool int8_logits = true;               // with "int8": the vocabulary product in int8 too (faster, a bit less exact)
};

class WhisperNet;
struct CrossKeysValues;

// Decoder state for one 30 s window: the cross-attention keys/values, computed once from the
// encoder output, and the self-attention key/value cache of every hypothesis in the batch.
class DecoderState {
public:
    // Hypotheses in the batch.
    int batch() const { return batch_; }
    // Tokens already in the cache (the absolute position of the next token).
    int length() const { return length_; }

    // Rebuilds the batch from earlier rows: new row i continues old row sources[i]. The batch
    // may grow (1 -> beam width after the prompt) up to the size given to begin().
    void reorder(const std::vector<int64_t>& sources);

private:
    friend class WhisperNet;
    // Copies the filled positions of cache row `from` into row `to`, every layer (those after
    // the shared prompt).
    void copy_row(int from, int to);
    void copy_positions(int from, int to, int64_t begin, int64_t end);
    // Puts hypothesis i in cache row i with all of its positions, for the batched path that
    // reads rows in order.
    void settle_rows();

    std::shared_ptr<const CrossKeysValues> cross_;  // shared by every state of the same window
    // (layers, max_batch, heads, capacity, d_head); the capacity grows with the text, up to
    // n_text_ctx, so a short window does not hold the whole context's cache.
    nn::Tensor self_k_, self_v_;
    // The cache row that holds each hypothesis. A reorder moves hypotheses by renumbering and
    // copies a row only when two hypotheses continue the same one.
    std::vector<int> rows_{0};
    // Positions every hypothesis shares (the prompt), held in row 0 only: the beams grow from
    // one hypothesis, so copying its cache to each would cost memory and time for nothing.
    int shared_ = 0;
    int batch_ = 1;
    int max_batch_ = 1;
    int length_ = 0;
};

// Result of a forced decoder pass (no cache, no previous-text prompt) over a fixed sequence.
struct ForcedPass {
    nn::Tensor hidden;    // (tokens, n_text_state): the final layer-normed hidden states
    nn::Tensor logits;    // (tokens, n_vocab) float32; undefined unless asked for
    nn::Tensor cross_qk;  // (pairs, tokens, n_audio_ctx) float32: scores before softmax
};

class WhisperNet {
public:
    // weights: every tensor of the model by its file name, float32 in PyTorch shape (the shapes
    // ModelFile::load_f32 returns). Throws ModelFileError for a missing or misshapen tensor and
    // ComputeError for an unusable device or compute type.
    WhisperNet(const HParams& hparams, const std::map<std::string, nn::Tensor>& weights,
               const NetOptions& options = {});
    // Fetches each weight by name when it is needed (undefined when missing), so a model is
    // never held twice in memory; origin names the source in error messages.
    using WeightSource = std::function<nn::WeightData(const std::string& name)>;
    WhisperNet(const HParams& hparams, const WeightSource& source, const NetOptions& options,
               const std::string& origin);
    // Reads every tensor of the file (dequantized to float32) and builds the network.
    static std::unique_ptr<WhisperNet> load(const ModelFile& file, const NetOptions& options = {});

    ~WhisperNet();
    WhisperNet(const WhisperNet&) = delete;
    WhisperNet& operator=(const WhisperNet&) = delete;

    const HParams& hparams() const { return hparams_; }
    const std::string& compute_type() const { return compute_type_; }
    ComputeForms compute_forms() const;
    // Threads that share each decoder pass.
    int decoder_threads() const;

    // mel: (n_mels, 2 * n_audio_ctx) or (batch, n_mels, 2 * n_audio_ctx), float32. Returns the
    // encoder output (batch, n_audio_ctx, n_audio_state), float32.
    nn::Tensor encode(const nn::Tensor& mel) const;

    // Prepares the decoding of one window. audio_features: (n_audio_ctx, d) or
    // (1, n_audio_ctx, d) from encode(). The state starts with batch 1 and an empty cache.
    // The cross-attention keys/values are computed once per features tensor and reused while
    // the same tensor comes back (every fallback temperature, the word-timing pass), so the
    // features must not be changed in place between calls. encode() lets them go.
    DecoderState begin(const nn::Tensor& audio_features, int max_batch) const;

    // A finished state's self-attention cache is kept for the next state of the same shape
    // (the window's next temperature); this lets it go. encode() does so too.
    void release_spare_cache() const;

    // Feeds tokens (batch, T) (int64; batch == state.batch()) at the positions after those
    // already cached and appends their keys/values. Returns the final layer-normed hidden
    // states (batch, T, n_text_state), float32.
    nn::Tensor forward(DecoderState& state, const nn::Tensor& tokens) const;
    // The same for token ids laid out row after row: ids.size() / state.batch() per row.
    nn::Tensor forward(DecoderState& state, std::span<const int64_t> ids) const;

    // hidden: (..., n_text_state). Returns logits (..., n_vocab) in float32: the hidden states
    // times the token embedding transposed.
    nn::Tensor logits(const nn::Tensor& hidden) const;

    // Runs the decoder once over tokens (causal mask, fresh cache) against audio_features and
    // keeps, for each (layer, head) pair, that head's cross-attention scores before softmax.
    // Without with_logits only the hidden states come back: a caller that needs a few
    // probabilities per row can take logits() of a few rows at a time.
    ForcedPass forced_pass(const nn::Tensor& audio_features, const std::vector<int>& tokens,
                           const std::vector<std::pair<int, int>>& heads, bool with_logits = true) const;

    struct Impl;  // the placed weights; internal (whisper_net_impl.h)

private:
    // begin() with the self-attention cache in bf16 (the int8 compute type's decoding) or in
    // the activations' dtype.
    DecoderState start(const nn::Tensor& audio_features, int max_batch, bool bf16_cache) const;
    // With heads, captured holds one (batch * T, n_audio_ctx) tensor per head that receives
    // that head's cross-attention scores before softmax.
    nn::Tensor run_decoder(DecoderState& state, const nn::Tensor& tokens,
                           const std::vector<std::pair<int, int>>* heads,
                           std::vector<nn::Tensor>* captured) const;

    std::shared_ptr<const CrossKeysValues> cross_attention(const nn::Tensor& audio_features) const;

    HParams hparams_;
    std::string compute_type_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace olvadin::speech
