#include "speech/features/log_mel.h"

#include <algorithm>
#include <limits>
#include <string>

#include <ATen/ATen.h>

#include "speech/errors.h"

namespace olvadin::speech {
namespace {

constexpr int64_t kReflectSamples = kNFft / 2;

// Fills `dst` with padded samples [first, first + dst.size(0)) of the recording followed by
// the appended zeros, reflect-padded by n_fft / 2 on both ends: index 0 of the padded signal
// is sample 200 mirrored around sample 0.
void fill_padded(at::Tensor& dst, int64_t first, const float* samples, int64_t n_samples,
                 int64_t total_samples) {
    float* d = dst.data_ptr<float>();
    const int64_t len = dst.size(0);
    for (int64_t i = 0; i < len; ++i) {
        int64_t j = first + i - kReflectSamples;
        if (j < 0) j = -j;
        if (j >= total_samples) j = 2 * (total_samples - 1) - j;
        d[i] = j < n_samples ? samples[j] : 0.0f;
    }
}

std::string shape_text(const at::Tensor& t) {
    if (!t.defined()) return "未定義";
    std::string text = "(";
    for (int64_t i = 0; i < t.dim(); ++i) text += (i ? ", " : "") + std::to_string(t.size(i));
    return text + ")";
}

}  // namespace

torch::Tensor log_mel_spectrogram(const float* samples, int64_t n_samples,
                                  const torch::Tensor& filters, const LogMelOptions& options) {
    if (n_samples < 0 || (n_samples > 0 && samples == nullptr))
        throw ComputeError("対数メルスペクトログラム: 音声サンプルが不正です (サンプル数 " +
                           std::to_string(n_samples) + ")");
    if (!filters.defined() || filters.dim() != 2 || filters.size(0) < 1 ||
        filters.size(1) != kNFreqBins)
        throw ComputeError("対数メルスペクトログラム: メルフィルターの形が不正です (期待 (n_mels, " +
                           std::to_string(kNFreqBins) + ")、実際 " + shape_text(filters) + ")");
    if (options.chunk_frames < 1)
        throw ComputeError("対数メルスペクトログラム: chunk_frames は 1 以上が必要です (実際 " +
                           std::to_string(options.chunk_frames) + ")");
    try {
        at::NoGradGuard no_grad;
        const int64_t total_samples = n_samples + kTailPaddingSamples;
        const int64_t n_frames = total_samples / kHopSamples;
        const at::Tensor filt = filters.to(at::kCPU, at::kFloat).contiguous();
        const at::Tensor window = at::hann_window(kNFft, /*periodic=*/true, at::kFloat);
        at::Tensor out = at::empty({filt.size(0), n_frames}, at::kFloat);

        // Batches keep a long recording from building one huge complex STFT; 30 s batches also
        // ran 4-5x faster than 3 min ones here, whose buffers outgrow the caches.
        float global_max = -std::numeric_limits<float>::infinity();
        for (int64_t f0 = 0; f0 < n_frames; f0 += options.chunk_frames) {
            const int64_t nf = std::min(options.chunk_frames, n_frames - f0);
            at::Tensor chunk = at::empty({(nf - 1) * kHopSamples + kNFft}, at::kFloat);
            fill_padded(chunk, f0 * kHopSamples, samples, n_samples, total_samples);
            // The signal is padded already, so frames are not centred again here.
            const at::Tensor spec = at::stft(chunk, kNFft, kHopSamples, kNFft, window,
                                             /*normalized=*/false, /*onesided=*/true,
                                             /*return_complex=*/true);   // (201, nf)
            const at::Tensor power = spec.abs().pow(2);                  // (201, nf)
            at::Tensor mel = at::matmul(filt, power).clamp_min_(1e-10).log10_();  // (n_mels, nf)
            global_max = std::max(global_max, mel.max().item<float>());
            out.narrow(1, f0, nf).copy_(mel);
        }
        out.clamp_min_(global_max - 8.0f).add_(4.0f).div_(4.0f);
        return out;
    } catch (...) {
        rethrow_as_compute_error("対数メルスペクトログラムを計算できません");
    }
}

torch::Tensor mel_window(const torch::Tensor& mel, int64_t seek_frame, int64_t content_frames,
                         int64_t n_window_frames, MelTail tail) {
    if (!mel.defined() || mel.dim() != 2)
        throw ComputeError("メル窓: メルスペクトログラムは 2 次元 (n_mels, フレーム数) が必要です");
    const int64_t n_frames = mel.size(1);
    if (seek_frame < 0 || content_frames < 0 || content_frames > n_frames || n_window_frames < 1)
        throw ComputeError("メル窓: 範囲が不正です (開始フレーム " + std::to_string(seek_frame) +
                           "、内容フレーム " + std::to_string(content_frames) + "、窓 " +
                           std::to_string(n_window_frames) + "、全フレーム " +
                           std::to_string(n_frames) + ")");
    try {
        at::NoGradGuard no_grad;
        at::Tensor window = at::zeros({mel.size(0), n_window_frames}, mel.options().dtype(at::kFloat));
        const int64_t end_frame = tail == MelTail::zeros ? content_frames : n_frames;
        const int64_t n_copy = std::min(seek_frame + n_window_frames, end_frame) - seek_frame;
        if (n_copy > 0) window.narrow(1, 0, n_copy).copy_(mel.narrow(1, seek_frame, n_copy));
        return window;
    } catch (...) {
        rethrow_as_compute_error("メル窓を切り出せません");
    }
}

}  // namespace olvadin::speech
