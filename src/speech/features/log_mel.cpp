#include "speech/features/log_mel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "speech/errors.h"
#include "speech/features/spectrum.h"
#include "speech/nn/large_pages.h"

namespace olvadin::speech {
namespace {

using features::kSpectrumLanes;
constexpr int kL = kSpectrumLanes;
constexpr int64_t kReflectSamples = kNFft / 2;
static_assert(features::kFrameSamples == kNFft && features::kSpectrumBins == kNFreqBins);

// Padded samples [first, first + len) of the recording followed by the appended zeros,
// reflect-padded by n_fft / 2 on both ends: index 0 of the padded signal is sample 200
// mirrored around sample 0. Only frames at the two ends need this copy.
void fill_padded(float* dst, int64_t len, int64_t first, const float* samples, int64_t n_samples,
                 int64_t total_samples) {
    for (int64_t i = 0; i < len; ++i) {
        int64_t j = first + i - kReflectSamples;
        if (j < 0) j = -j;
        if (j >= total_samples) j = 2 * (total_samples - 1) - j;
        dst[i] = j < n_samples ? samples[j] : 0.0f;
    }
}

// The filter bank's rows with their runs of non-zero bins.
struct MelBank {
    std::vector<int32_t> first_bin, end_bin;
    features::MelRows rows;
};

MelBank make_bank(const float* weights, int64_t n_mels) {
    MelBank bank;
    bank.first_bin.resize(static_cast<size_t>(n_mels));
    bank.end_bin.resize(static_cast<size_t>(n_mels));
    for (int64_t m = 0; m < n_mels; ++m) {
        const float* row = weights + m * kNFreqBins;
        int32_t lo = 0, hi = static_cast<int32_t>(kNFreqBins);
        while (lo < hi && row[lo] == 0.0f) ++lo;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        bank.first_bin[static_cast<size_t>(m)] = lo;
        bank.end_bin[static_cast<size_t>(m)] = hi;
    }
    bank.rows = {weights, n_mels, bank.first_bin.data(), bank.end_bin.data()};
    return bank;
}

// The result, on huge pages when it is large: it lives for the whole run, and its first touch
// on small pages (an hour: 116 MB, 28 000 page faults) cost more than computing it.
nn::Tensor empty_result(int64_t n_mels, int64_t n_frames) {
    const size_t bytes = static_cast<size_t>(n_mels * n_frames) * sizeof(float);
    void* p = nn::allocate_large(bytes);
    return nn::Tensor::wrap(p, {n_mels, n_frames}, nn::DType::f32, std::shared_ptr<void>(p, nn::LargeDeleter()));
}

// The reference's final scaling: values below (max - 8) raised to it, then (x + 4) / 4.
void floor_and_scale(float* x, int64_t n, float floor) {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i] < floor ? floor : x[i];
        x[i] = (v + 4.0f) * 0.25f;  // the same float as / 4
    }
}

}  // namespace

nn::Tensor log_mel_spectrogram(const float* samples, int64_t n_samples, const nn::Tensor& filters,
                               const LogMelOptions& options) {
    if (n_samples < 0 || (n_samples > 0 && samples == nullptr))
        throw ComputeError("対数メルスペクトログラム: 音声サンプルが不正です (サンプル数 " +
                           std::to_string(n_samples) + ")");
    if (!filters.defined() || filters.dim() != 2 || filters.size(0) < 1 ||
        filters.size(1) != kNFreqBins)
        throw ComputeError("対数メルスペクトログラム: メルフィルターの形が不正です (期待 (n_mels, " +
                           std::to_string(kNFreqBins) + ")、実際 " +
                           (filters.defined() ? nn::shape_text(filters.shape()) : std::string("未定義")) + ")");
    if (options.chunk_frames < 1)
        throw ComputeError("対数メルスペクトログラム: chunk_frames は 1 以上が必要です (実際 " +
                           std::to_string(options.chunk_frames) + ")");
    try {
        const int64_t total_samples = n_samples + kTailPaddingSamples;
        const int64_t n_frames = total_samples / kHopSamples;
        const nn::Tensor weights = filters.to(nn::DType::f32);
        const MelBank bank = make_bank(weights.data<float>(), weights.size(0));
        const int64_t n_mels = bank.rows.n_mels;
        nn::Tensor out = empty_result(n_mels, n_frames);
        float* out_data = out.data<float>();

        // Chunks are the unit of work of the threads. The buffers are per group of kL frames
        // plus a tile of kTileFrames columns of every mel row: writing each group's 16 values
        // straight into rows 1.4 MB apart (an hour) missed the caches on every store and took
        // most of the time; a tile leaves in row pieces of 1 KB.
        const int64_t n_chunks = (n_frames + options.chunk_frames - 1) / options.chunk_frames;
        // A thread only joins for minutes of audio (a few ms of work): on a busy machine waking
        // the pool and waiting at its barrier made a 30 s recording several times slower.
        constexpr int64_t kMinFramesPerThread = 4 * 60 * 100;
        int threads = 1;
#ifdef _OPENMP
        threads = static_cast<int>(std::clamp<int64_t>(
            std::min<int64_t>(n_frames / kMinFramesPerThread, n_chunks), 1, omp_get_max_threads()));
#endif
        constexpr int64_t kTileFrames = 16 * kL;
        constexpr int64_t kPadFloats = (kL - 1) * kHopSamples + kNFft;
        constexpr int64_t kPowerFloats = kNFreqBins * kL;
        const int64_t thread_floats = (features::kSpectrumScratchFloats + kPowerFloats + kPadFloats +
                                       n_mels * kTileFrames + 15) / 16 * 16;
        const nn::Tensor workspace = nn::Tensor::empty({threads, thread_floats});
        float* workspace_data = workspace.data<float>();

        // The maximum is exact whatever the split: each frame's values do not depend on its
        // chunk, group or thread, and a maximum does not depend on the order it is taken in.
        float global_max = -std::numeric_limits<float>::infinity();
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(max : global_max) if (threads > 1)
        for (int64_t c = 0; c < n_chunks; ++c) {
            int thread = 0;
#ifdef _OPENMP
            thread = omp_get_thread_num();
#endif
            float* scratch = workspace_data + thread * thread_floats;
            float* power = scratch + features::kSpectrumScratchFloats;
            float* padded = power + kPowerFloats;
            float* tile = padded + kPadFloats;
            const int64_t chunk_end = std::min(n_frames, (c + 1) * options.chunk_frames);
            for (int64_t t0 = c * options.chunk_frames; t0 < chunk_end; t0 += kTileFrames) {
                const int64_t tile_end = std::min(chunk_end, t0 + kTileFrames);
                for (int64_t f0 = t0; f0 < tile_end; f0 += kL) {
                    const int count = static_cast<int>(std::min<int64_t>(kL, tile_end - f0));
                    // Frame f covers samples [f * hop - 200, f * hop + 200) of the recording.
                    const int64_t begin = f0 * kHopSamples - kReflectSamples;
                    const int64_t end = (f0 + count - 1) * kHopSamples + kReflectSamples;
                    const float* first = padded;
                    if (begin >= 0 && end <= n_samples)
                        first = samples + begin;
                    else
                        fill_padded(padded, (count - 1) * kHopSamples + kNFft, f0 * kHopSamples, samples,
                                    n_samples, total_samples);
                    features::power_spectra_lanes(first, kHopSamples, count, power, scratch);
                    global_max = std::max(global_max, features::mel_log10_lanes(bank.rows, power, count,
                                                                                 tile + (f0 - t0), kTileFrames));
                }
                for (int64_t m = 0; m < n_mels; ++m)
                    std::memcpy(out_data + m * n_frames + t0, tile + m * kTileFrames,
                                sizeof(float) * static_cast<size_t>(tile_end - t0));
            }
        }

        const float floor = global_max - 8.0f;
#pragma omp parallel for num_threads(threads) if (threads > 1)
        for (int64_t m = 0; m < n_mels; ++m) floor_and_scale(out_data + m * n_frames, n_frames, floor);
        return out;
    } catch (...) {
        rethrow_as_compute_error("対数メルスペクトログラムを計算できません");
    }
}

nn::Tensor mel_window(const nn::Tensor& mel_in, int64_t seek_frame, int64_t content_frames,
                      int64_t n_window_frames, MelTail tail) {
    if (!mel_in.defined() || mel_in.dim() != 2)
        throw ComputeError("メル窓: メルスペクトログラムは 2 次元 (n_mels, フレーム数) が必要です");
    const int64_t n_frames = mel_in.size(1);
    if (seek_frame < 0 || content_frames < 0 || content_frames > n_frames || n_window_frames < 1)
        throw ComputeError("メル窓: 範囲が不正です (開始フレーム " + std::to_string(seek_frame) +
                           "、内容フレーム " + std::to_string(content_frames) + "、窓 " +
                           std::to_string(n_window_frames) + "、全フレーム " +
                           std::to_string(n_frames) + ")");
    try {
        const nn::Tensor mel = mel_in.to(nn::DType::f32);
        const int64_t n_mels = mel.size(0);
        nn::Tensor window = nn::Tensor::zeros({n_mels, n_window_frames});
        const int64_t end_frame = tail == MelTail::zeros ? content_frames : n_frames;
        const int64_t n_copy = std::min(seek_frame + n_window_frames, end_frame) - seek_frame;
        if (n_copy > 0) {
            const float* src = mel.data<float>();
            float* dst = window.data<float>();
            for (int64_t m = 0; m < n_mels; ++m)
                std::memcpy(dst + m * n_window_frames, src + m * n_frames + seek_frame,
                            sizeof(float) * static_cast<size_t>(n_copy));
        }
        return window;
    } catch (...) {
        rethrow_as_compute_error("メル窓を切り出せません");
    }
}

}  // namespace olvadin::speech
