#include "speech/vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "speech/errors.h"
#include "speech/isa.h"
#include "speech/text/utf8.h"
#include "speech/vad/torch_archive.h"

namespace olvadin::speech::vad {

namespace {

constexpr int64_t kChunk = 512;                 // new samples per chunk
constexpr int64_t kContext = 64;                // samples of the previous chunk seen again
constexpr int64_t kInput = kChunk + kContext;   // 576
constexpr int64_t kPadded = kInput + 64;        // 640 after the right reflection pad
constexpr int64_t kFft = 256;
constexpr int64_t kHop = 128;
constexpr int64_t kBins = kFft / 2 + 1;         // 129
constexpr int64_t kHidden = 128;
constexpr int64_t kGates = 4 * kHidden;         // i, f, g, o
constexpr int64_t kBlockChunks = 64;            // chunks whose front end is computed together

constexpr int64_t round_up64(int64_t n) { return (n + 63) / 64 * 64; }

// A row-major matrix [rows][cols_padded] laid out as the right operand of gemm().
struct Matrix {
    int64_t rows = 0;
    int64_t cols = 0;          // meaningful columns
    int64_t cols_padded = 0;   // multiple of 64, the extra columns are zero
    std::vector<float> data;   // as stored in the model; widened while summing

    Matrix() = default;
    Matrix(int64_t r, int64_t c) : rows(r), cols(c), cols_padded(round_up64(c)), data(r * round_up64(c), 0.0f) {}
    float& at(int64_t r, int64_t c) { return data[r * cols_padded + c]; }
};

// C[m][0..b.cols_padded) = bias + A[m][0..k) · B in double precision, bias[j] = 0 past its size.
// The 4×16 register tile keeps the accumulators out of memory. Each sum runs over k in order
// whatever the vector width, so the AVX2 and AVX-512 builds below give the same bits.
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline void gemm_body(const double* a, int64_t m, int64_t k, const Matrix& b, const float* bias,
                      int64_t bias_size, double* c) {
    const int64_t n = b.cols_padded;
    const float* bd = b.data.data();
    double bias_tile[16];
    for (int64_t j = 0; j < n; j += 16) {
        for (int jj = 0; jj < 16; ++jj) bias_tile[jj] = j + jj < bias_size ? bias[j + jj] : 0.0f;
        for (int64_t i = 0; i + 4 <= m; i += 4) {
            const double* a0 = a + (i + 0) * k;
            const double* a1 = a + (i + 1) * k;
            const double* a2 = a + (i + 2) * k;
            const double* a3 = a + (i + 3) * k;
            double acc0[16] = {}, acc1[16] = {}, acc2[16] = {}, acc3[16] = {};
            for (int64_t kk = 0; kk < k; ++kk) {
                const float* brow = bd + kk * n + j;
                const double v0 = a0[kk], v1 = a1[kk], v2 = a2[kk], v3 = a3[kk];
                for (int jj = 0; jj < 16; ++jj) {
                    acc0[jj] += v0 * brow[jj];
                    acc1[jj] += v1 * brow[jj];
                    acc2[jj] += v2 * brow[jj];
                    acc3[jj] += v3 * brow[jj];
                }
            }
            for (int jj = 0; jj < 16; ++jj) {
                c[(i + 0) * n + j + jj] = bias_tile[jj] + acc0[jj];
                c[(i + 1) * n + j + jj] = bias_tile[jj] + acc1[jj];
                c[(i + 2) * n + j + jj] = bias_tile[jj] + acc2[jj];
                c[(i + 3) * n + j + jj] = bias_tile[jj] + acc3[jj];
            }
        }
    }
    // Left-over rows (and the recurrent step, which has only one): wider tiles give the
    // processor enough independent sums to hide the multiply-add latency.
    for (int64_t i = m / 4 * 4; i < m; ++i) {
        const double* ar = a + i * k;
        for (int64_t j = 0; j < n; j += 64) {
            double acc[64] = {};
            for (int64_t kk = 0; kk < k; ++kk) {
                const float* brow = bd + kk * n + j;
                const double v = ar[kk];
                for (int jj = 0; jj < 64; ++jj) acc[jj] += v * brow[jj];
            }
            for (int jj = 0; jj < 64; ++jj)
                c[i * n + j + jj] = (j + jj < bias_size ? bias[j + jj] : 0.0) + acc[jj];
        }
    }
}

using GemmFunction = void (*)(const double*, int64_t, int64_t, const Matrix&, const float*, int64_t, double*);

void gemm_baseline(const double* a, int64_t m, int64_t k, const Matrix& b, const float* bias, int64_t bias_size,
                   double* c) {
    gemm_body(a, m, k, b, bias, bias_size, c);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Chosen by instruction set (cpu_isa(), which OLVADIN_MAX_ISA caps), not by processor name.
__attribute__((target("avx2,fma"))) void gemm_avx2(const double* a, int64_t m, int64_t k, const Matrix& b,
                                                   const float* bias, int64_t bias_size, double* c) {
    gemm_body(a, m, k, b, bias, bias_size, c);
}

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void gemm_avx512(const double* a, int64_t m, int64_t k,
                                                                      const Matrix& b, const float* bias,
                                                                      int64_t bias_size, double* c) {
    gemm_body(a, m, k, b, bias, bias_size, c);
}
#endif

GemmFunction pick_gemm() {
#if defined(__GNUC__) && defined(__x86_64__)
    if (cpu_isa() >= Isa::avx512) return gemm_avx512;
    if (cpu_isa() >= Isa::avx2) return gemm_avx2;
#endif
    return gemm_baseline;
}

void gemm(const double* a, int64_t m, int64_t k, const Matrix& b, const float* bias, int64_t bias_size,
          double* c) {
    static const GemmFunction chosen = pick_gemm();
    chosen(a, m, k, b, bias, bias_size, c);
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

// The whole network runs in our own loops in double precision, all chunks of a block at once:
// the front end as products (the STFT against the file's windowed DFT basis, each kernel-3
// convolution over its unfolded input), the LSTM and the head step by step. Double sums are
// closer to exact than the reference module's float32 ones, and the 6.x network turns even
// last-bit differences in its front end into differences of about 1e-5 in the probabilities,
// so the closer to exact, the closer to the reference on every processor.
struct SileroVad::Weights {
    Matrix stft;                          // [256][258]: the basis transposed, real then imaginary
    Matrix conv[4];                       // [c_in * 3][c_out]: each kernel, unfolded and transposed
    std::vector<float> conv_bias[4];      // [c_out]
    Matrix w_ih;                          // [128][512], transposed
    Matrix w_hh;                          // [128][512], transposed
    std::vector<float> bias_ih, bias_hh;  // [512] each
    std::vector<float> head_weight;       // [128]
    float head_bias = 0.0f;
};

namespace {

// Input channels, output channels and stride of the four convolutions (kernel 3, padding 1).
constexpr struct {
    int64_t c_in, c_out, stride;
} kConvs[4] = {{kBins, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, kHidden, 1}};

std::string shape_text(const std::vector<int64_t>& sizes) {
    std::string s = "[";
    for (size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
    return s + "]";
}

// The tensors of the 16 kHz submodule (_model) by name, as float32 row-major copies.
class TensorTable {
public:
    TensorTable(TorchArchive& archive, std::filesystem::path file) : archive_(archive), file_(std::move(file)) {}

    std::vector<float> take(const std::string& name, const std::vector<int64_t>& expected) const {
        const std::unique_ptr<FloatTensor> t = archive_.read("_model." + name);
        if (!t)
            throw ModelFileError("Silero VAD モデルファイル " + utf8_string(file_) + " にテンソル " + name +
                                 " がありません（v5/v6 の 16 kHz モデルが必要です）");
        if (t->shape != expected)
            throw ModelFileError("Silero VAD モデルファイル " + utf8_string(file_) + " のテンソル " + name +
                                 " の形が " + shape_text(expected) + " ではなく " + shape_text(t->shape) +
                                 " です");
        for (float v : t->values)
            if (!std::isfinite(v))
                throw ModelFileError("Silero VAD モデルファイル " + utf8_string(file_) + " のテンソル " + name +
                                     " に有限でない値があります");
        return std::move(t->values);
    }

private:
    TorchArchive& archive_;
    std::filesystem::path file_;
};

// Transposes a [rows][cols] weight into the [cols][rows] right operand of gemm().
Matrix transposed(const std::vector<float>& w, int64_t rows, int64_t cols) {
    Matrix m(cols, rows);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) m.at(c, r) = w[r * cols + c];
    return m;
}

std::shared_ptr<const SileroVad::Weights> load_weights(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw ModelFileError("Silero VAD モデルファイルが見つかりません: " + utf8_string(file));

    try {
        TorchArchive archive = TorchArchive::open(file);
        const auto& names = archive.tensors();
        const auto in_model = names.lower_bound("_model.");
        if (in_model == names.end() || !in_model->first.starts_with("_model."))
            throw ModelFileError("Silero VAD モデルファイル " + utf8_string(file) +
                                 " に 16 kHz 用のサブモジュール _model がありません");
        const TensorTable table(archive, file);

        auto w = std::make_shared<SileroVad::Weights>();
        w->stft = transposed(table.take("stft.forward_basis_buffer", {2 * kBins, 1, kFft}), 2 * kBins, kFft);
        for (int i = 0; i < 4; ++i) {
            const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
            const int64_t c_in = kConvs[i].c_in, c_out = kConvs[i].c_out;
            // [c_out][c_in][3] is [c_out][c_in * 3] with the taps of a channel side by side.
            w->conv[i] = transposed(table.take(prefix + "weight", {c_out, c_in, 3}), c_out, c_in * 3);
            w->conv_bias[i] = table.take(prefix + "bias", {c_out});
        }
        w->w_ih = transposed(table.take("decoder.rnn.weight_ih", {kGates, kHidden}), kGates, kHidden);
        w->w_hh = transposed(table.take("decoder.rnn.weight_hh", {kGates, kHidden}), kGates, kHidden);
        w->bias_ih = table.take("decoder.rnn.bias_ih", {kGates});
        w->bias_hh = table.take("decoder.rnn.bias_hh", {kGates});
        w->head_weight = table.take("decoder.decoder.2.weight", {1, kHidden, 1});
        w->head_bias = table.take("decoder.decoder.2.bias", {1})[0];
        return w;
    } catch (const TorchArchiveError& e) {
        throw ModelFileError("Silero VAD モデルファイル " + utf8_string(file) +
                             " を読み込めません（TorchScript 形式の Silero VAD v5/v6 が必要です）: " + e.what());
    }
}

// Buffers of one call, reused from block to block.
struct Scratch {
    std::vector<double> frames;    // [chunks * 4][256]
    std::vector<double> spectrum;  // [chunks * 4][stft.cols_padded]
    std::vector<double> unfolded;  // a convolution's input, unfolded: [rows][c_in * 3]
    std::vector<double> layer[5];  // magnitude [chunks][4][129], then each convolution's output
};

// One convolution (kernel 3, padding 1) with ReLU over `chunks` chunks of `t_in` time steps:
// in [chunks][t_in][ld_in] (c_in meaningful) → out [chunks][t_out][w.cols_padded].
// Returns t_out.
int64_t conv_relu(const double* in, int64_t ld_in, int64_t chunks, int64_t t_in, int64_t c_in, int64_t stride,
                  const Matrix& w, const std::vector<float>& bias, std::vector<double>& unfolded,
                  std::vector<double>& out) {
    const int64_t t_out = (t_in - 1) / stride + 1;
    const int64_t k = c_in * 3;
    unfolded.assign(chunks * t_out * k, 0.0);
    for (int64_t c = 0; c < chunks; ++c)
        for (int64_t t = 0; t < t_out; ++t) {
            double* row = &unfolded[(c * t_out + t) * k];
            for (int64_t tap = 0; tap < 3; ++tap) {
                const int64_t s = t * stride + tap - 1;
                if (s < 0 || s >= t_in) continue;
                const double* src = in + (c * t_in + s) * ld_in;
                for (int64_t ch = 0; ch < c_in; ++ch) row[ch * 3 + tap] = src[ch];
            }
        }
    out.resize(chunks * t_out * w.cols_padded);
    gemm(unfolded.data(), chunks * t_out, k, w, bias.data(), static_cast<int64_t>(bias.size()), out.data());
    for (double& v : out) v = std::max(v, 0.0);
    return t_out;
}

// LSTM inputs of `chunks` chunks starting at chunk `first`: [chunks][128], in scratch.layer[4].
// samples[i] is the recording's sample begin + i, for positions in [begin, end); the recording
// is silent everywhere else.
const double* front_end(const SileroVad::Weights& w, const float* samples, int64_t begin, int64_t end,
                        int64_t first, int64_t chunks, Scratch& s) {
    // Each chunk: 64 context samples + 512 new ones (zeros outside the audio), then a
    // 64-sample reflection on the right, cut into 4 frames of 256 with hop 128.
    constexpr int64_t kFrames = (kPadded - kFft) / kHop + 1;  // 4
    double padded[kPadded];
    s.frames.resize(chunks * kFrames * kFft);
    for (int64_t c = 0; c < chunks; ++c) {
        const int64_t origin = (first + c) * kChunk - kContext;
        for (int64_t i = 0; i < kInput; ++i) {
            const int64_t at = origin + i;
            padded[i] = (at >= begin && at < end) ? samples[at - begin] : 0.0f;
        }
        for (int64_t j = 0; j < kPadded - kInput; ++j) padded[kInput + j] = padded[kInput - 2 - j];
        for (int64_t f = 0; f < kFrames; ++f)
            std::copy(padded + f * kHop, padded + f * kHop + kFft, &s.frames[(c * kFrames + f) * kFft]);
    }
    s.spectrum.resize(chunks * kFrames * w.stft.cols_padded);
    gemm(s.frames.data(), chunks * kFrames, kFft, w.stft, nullptr, 0, s.spectrum.data());

    // Magnitudes, [chunks][4][129].
    s.layer[0].resize(chunks * kFrames * kBins);
    for (int64_t r = 0; r < chunks * kFrames; ++r) {
        const double* re = &s.spectrum[r * w.stft.cols_padded];
        const double* im = re + kBins;
        double* mag = &s.layer[0][r * kBins];
        for (int64_t b = 0; b < kBins; ++b) mag[b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
    }

    int64_t t = kFrames, ld = kBins;
    for (int i = 0; i < 4; ++i) {
        t = conv_relu(s.layer[i].data(), ld, chunks, t, kConvs[i].c_in, kConvs[i].stride, w.conv[i],
                      w.conv_bias[i], s.unfolded, s.layer[i + 1]);
        ld = w.conv[i].cols_padded;
    }
    return s.layer[4].data();  // t == 1, ld == 128
}

}  // namespace

SileroVad::SileroVad(const std::filesystem::path& jit_file) : weights_(load_weights(jit_file)) {}

// The recurrent part's state and the buffers of one recording, kept from block to block.
struct SileroVadStream::State {
    Scratch scratch;
    std::vector<double> input_gates, hidden_gates;
    std::vector<double> h = std::vector<double>(kHidden, 0.0), cell = std::vector<double>(kHidden, 0.0);
};

namespace {

// Probabilities of chunks [first, first + chunks) into probs[first...]; samples as for
// front_end. Blocks must come in order: the recurrent state runs on from one to the next.
void run_block(const SileroVad::Weights& w, const float* samples, int64_t begin, int64_t end, int64_t first,
               int64_t chunks, SileroVadStream::State& st, std::vector<float>& probs) {
    const int64_t gate_cols = w.w_ih.cols_padded;
    st.hidden_gates.resize(w.w_hh.cols_padded);
    std::vector<double>& h = st.h;
    std::vector<double>& cell = st.cell;
    const double* features = front_end(w, samples, begin, end, first, chunks, st.scratch);
    st.input_gates.resize(chunks * gate_cols);
    gemm(features, chunks, kHidden, w.w_ih, w.bias_ih.data(), kGates, st.input_gates.data());

    probs.resize(static_cast<size_t>(first + chunks));
    for (int64_t c = 0; c < chunks; ++c) {
        gemm(h.data(), 1, kHidden, w.w_hh, w.bias_hh.data(), kGates, st.hidden_gates.data());
        const double* xg = &st.input_gates[c * gate_cols];
        const double* hg = st.hidden_gates.data();
        double head = w.head_bias;
        for (int64_t u = 0; u < kHidden; ++u) {
            const double in_gate = sigmoid(hg[u] + xg[u]);
            const double forget_gate = sigmoid(hg[kHidden + u] + xg[kHidden + u]);
            const double candidate = std::tanh(hg[2 * kHidden + u] + xg[2 * kHidden + u]);
            const double out_gate = sigmoid(hg[3 * kHidden + u] + xg[3 * kHidden + u]);
            cell[u] = forget_gate * cell[u] + in_gate * candidate;
            h[u] = out_gate * std::tanh(cell[u]);
            head += std::max(h[u], 0.0) * w.head_weight[u];
        }
        probs[static_cast<size_t>(first + c)] = static_cast<float>(sigmoid(head));
    }
}

}  // namespace

std::vector<float> SileroVad::speech_probabilities(const float* samples, int64_t n) const {
    if (n < 0 || (n > 0 && samples == nullptr))
        throw std::invalid_argument("SileroVad::speech_probabilities: invalid sample buffer");
    const int64_t total_chunks = (n + kChunk - 1) / kChunk;
    std::vector<float> probs;
    probs.reserve(static_cast<size_t>(total_chunks));
    SileroVadStream::State state;
    try {
        for (int64_t first = 0; first < total_chunks; first += kBlockChunks)
            run_block(*weights_, samples, 0, n, first, std::min(kBlockChunks, total_chunks - first), state, probs);
    } catch (...) {
        rethrow_as_compute_error("Silero VAD の計算に失敗しました");
    }
    return probs;
}

SileroVadStream::SileroVadStream(const SileroVad& vad)
    : weights_(vad.weights_), state_(std::make_unique<State>()), pending_start_(-kContext) {
    pending_.assign(kContext, 0.0f);  // the first chunk's context: before the recording, silence
}

SileroVadStream::~SileroVadStream() = default;

void SileroVadStream::push(const float* samples, int64_t n) {
    if (n < 0 || (n > 0 && samples == nullptr))
        throw std::invalid_argument("SileroVadStream::push: invalid sample buffer");
    pending_.insert(pending_.end(), samples, samples + n);
    received_ += n;
    run_ready_blocks(false);
}

void SileroVadStream::push_zeros(int64_t n) {
    if (n < 0) throw std::invalid_argument("SileroVadStream::push_zeros: negative count");
    pending_.resize(pending_.size() + static_cast<size_t>(n), 0.0f);
    received_ += n;
    run_ready_blocks(false);
}

std::vector<float> SileroVadStream::finish() {
    run_ready_blocks(true);
    pending_ = {};
    return std::move(probs_);
}

// Runs the blocks of kBlockChunks chunks whose samples are all here (at the end, the rest as
// one speech_probabilities call would: zero-padded), then lets go of the samples no later
// chunk reads. The blocks are those of the one-call form, so the products sum alike.
void SileroVadStream::run_ready_blocks(bool at_end) {
    const int64_t total_chunks = (received_ + kChunk - 1) / kChunk;
    try {
        while (next_chunk_ < total_chunks) {
            const int64_t chunks = std::min(kBlockChunks, total_chunks - next_chunk_);
            if (!at_end && (next_chunk_ + kBlockChunks) * kChunk > received_) break;
            run_block(*weights_, pending_.data(), pending_start_, received_, next_chunk_, chunks, *state_, probs_);
            next_chunk_ += chunks;
        }
    } catch (...) {
        rethrow_as_compute_error("Silero VAD の計算に失敗しました");
    }
    // At the end the last chunk may run past what was received: nothing past it to let go of.
    const int64_t keep_from = std::min(next_chunk_ * kChunk - kContext, received_);
    if (keep_from > pending_start_) {
        pending_.erase(pending_.begin(), pending_.begin() + (keep_from - pending_start_));
        pending_start_ = keep_from;
    }
}

}  // namespace olvadin::speech::vad
