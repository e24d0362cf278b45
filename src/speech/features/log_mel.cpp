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
#include "speech/tensor/large_pages.h"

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

void check_filters(const nn::Tensor& filters) {
    if (!filters.defined() || filters.dim() != 2 || filters.size(0) < 1 ||
        filters.size(1) != kNFreqBins)
        throw ComputeError("対数メルスペクトログラム: メルフィルターの形が不正です (期待 (n_mels, " +
                           std::to_string(kNFreqBins) + ")、実際 " +
                           (filters.defined() ? nn::shape_text(filters.shape()) : std::string("未定義")) + ")");
}

// Each row's run of non-zero bins.
void nonzero_runs(const float* weights, int64_t n_mels, std::vector<int32_t>& first_bin,
                  std::vector<int32_t>& end_bin) {
    first_bin.resize(static_cast<size_t>(n_mels));
    end_bin.resize(static_cast<size_t>(n_mels));
    for (int64_t m = 0; m < n_mels; ++m) {
        const float* row = weights + m * kNFreqBins;
        int32_t lo = 0, hi = static_cast<int32_t>(kNFreqBins);
        while (lo < hi && row[lo] == 0.0f) ++lo;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        first_bin[static_cast<size_t>(m)] = lo;
        end_bin[static_cast<size_t>(m)] = hi;
    }
}

// The filter bank's rows with their runs of non-zero bins.
struct MelBank {
    std::vector<int32_t> first_bin, end_bin;
    features::MelRows rows;
};

MelBank make_bank(const float* weights, int64_t n_mels) {
    MelBank bank;
    nonzero_runs(weights, n_mels, bank.first_bin, bank.end_bin);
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
    check_filters(filters);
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

WindowedLogMel::WindowedLogMel(const nn::Tensor& filters) {
    check_filters(filters);
    try {
        weights_ = filters.to(nn::DType::f32);
        n_mels_ = weights_.size(0);
        nonzero_runs(weights_.data<float>(), n_mels_, first_bin_, end_bin_);
    } catch (...) {
        rethrow_as_compute_error("対数メルスペクトログラムを準備できません");
    }
}

float WindowedLogMel::frames(const SampleReader& read, int64_t first_frame, int64_t n_frames, float* out,
                             int64_t out_stride) const {
    // The padded signal's samples for these frames: frame f covers samples [f * 160 - 200,
    // f * 160 + 200) of the recording, those before its start mirrored around sample 0.
    const int64_t from = first_frame * kHopSamples - kReflectSamples;
    const int64_t len = (n_frames - 1) * kHopSamples + kNFft;
    const int64_t skip = std::max<int64_t>(0, -from);
    // The mirror of the first padded sample lies 2 * skip in: past these frames' own samples
    // when they are few, so read far enough for it.
    const int64_t n_read = std::max(len, 2 * skip + 1);
    std::vector<float> signal(static_cast<size_t>(n_read));
    read(from + skip, n_read - skip, signal.data() + skip);
    for (int64_t i = 0; i < skip; ++i) signal[static_cast<size_t>(i)] = signal[static_cast<size_t>(-from - i - from)];

    const features::MelRows bank{weights_.data<float>(), n_mels_, first_bin_.data(), end_bin_.data()};
    const nn::Tensor workspace = nn::Tensor::empty({features::kSpectrumScratchFloats + kNFreqBins * kL});
    float* scratch = workspace.data<float>();
    float* power = scratch + features::kSpectrumScratchFloats;
    float maximum = -std::numeric_limits<float>::infinity();
    for (int64_t f = 0; f < n_frames; f += kL) {
        const int count = static_cast<int>(std::min<int64_t>(kL, n_frames - f));
        features::power_spectra_lanes(signal.data() + f * kHopSamples, kHopSamples, count, power, scratch);
        maximum = std::max(maximum, features::mel_log10_lanes(bank, power, count, out + f, out_stride));
    }
    return maximum;
}

float WindowedLogMel::maximum(const SampleReader& read, int64_t n_samples) const {
    if (n_samples < 0)
        throw ComputeError("対数メルスペクトログラム: サンプル数が不正です (" + std::to_string(n_samples) + ")");
    try {
        // Every frame from the first that lies wholly in the appended zeros on has one and the
        // same value; one of them stands for all.
        const int64_t n_frames = (n_samples + kTailPaddingSamples) / kHopSamples;
        const int64_t first_silent = (n_samples + kReflectSamples + kHopSamples - 1) / kHopSamples;
        const int64_t needed = std::min(n_frames, first_silent + 1);
        std::vector<float> out(static_cast<size_t>(n_mels_ * kWindowFrames));
        float result = -std::numeric_limits<float>::infinity();
        for (int64_t f = 0; f < needed; f += kWindowFrames) {
            const int64_t count = std::min(kWindowFrames, needed - f);
            result = std::max(result, frames(read, f, count, out.data(), kWindowFrames));
        }
        return result;
    } catch (...) {
        rethrow_as_compute_error("対数メルスペクトログラムを計算できません");
    }
}

nn::Tensor WindowedLogMel::window(const SampleReader& read, int64_t n_samples, float maximum, int64_t seek_frame) {
    const int64_t content_frames = n_samples / kHopSamples;
    if (seek_frame < 0 || seek_frame >= content_frames || seek_frame < cached_from_)
        throw ComputeError("メル窓: 範囲が不正です (開始フレーム " + std::to_string(seek_frame) + "、内容フレーム " +
                           std::to_string(content_frames) + ")");
    try {
        const int64_t count = std::min(kWindowFrames, content_frames - seek_frame);
        const int64_t end = seek_frame + count;
        if (cache_.empty()) cache_.resize(static_cast<size_t>(n_mels_ * kWindowFrames));
        // A frame's values depend on its own samples only, so the frames this window shares
        // with the last are taken as they are.
        if (seek_frame > cached_to_) cached_to_ = seek_frame;
        cached_from_ = seek_frame;
        if (end > cached_to_) {
            const int64_t n_new = end - cached_to_;
            fresh_.resize(static_cast<size_t>(n_mels_ * n_new));
            frames(read, cached_to_, n_new, fresh_.data(), n_new);
            for (int64_t m = 0; m < n_mels_; ++m)
                for (int64_t f = cached_to_; f < end; ++f)
                    cache_[static_cast<size_t>(m * kWindowFrames + f % kWindowFrames)] =
                        fresh_[static_cast<size_t>(m * n_new + f - cached_to_)];
            cached_to_ = end;
        }

        nn::Tensor window = nn::Tensor::zeros({n_mels_, kWindowFrames});
        float* data = window.data<float>();
        const float floor = maximum - 8.0f;
        for (int64_t m = 0; m < n_mels_; ++m) {
            float* row = data + m * kWindowFrames;
            const float* ring = cache_.data() + m * kWindowFrames;
            // The window's columns as at most two runs of the ring.
            const int64_t first = seek_frame % kWindowFrames;
            const int64_t head = std::min(count, kWindowFrames - first);
            std::copy_n(ring + first, head, row);
            std::copy_n(ring, count - head, row + head);
            floor_and_scale(row, count, floor);
        }
        return window;
    } catch (...) {
        rethrow_as_compute_error("メル窓を計算できません");
    }
}

}  // namespace olvadin::speech
