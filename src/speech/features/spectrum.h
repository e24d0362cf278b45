// The per-frame kernels of the log-mel spectrogram: power spectra of periodic-Hann-windowed
// 400-sample frames by a mixed-radix FFT, and their mel energies in log10. kSpectrumLanes frames
// travel side by side, one per lane of [index][lane] arrays, so every butterfly and filter sum is
// a plain vector operation with no shuffles. The kernels run in the widest vectors the CPU has
// (AVX-512, AVX2 with FMA, else SSE2), chosen once per process.
#pragma once

#include <cstdint>

namespace olvadin::speech::features {

inline constexpr int kSpectrumLanes = 16;      // frames transformed together
inline constexpr int64_t kFrameSamples = 400;  // n_fft
inline constexpr int64_t kSpectrumBins = 201;  // n_fft / 2 + 1

// Floats of scratch that power_spectra_lanes needs (a multiple of 16, so that pieces carved
// from one 64-byte-aligned block stay aligned).
inline constexpr int64_t kSpectrumScratchFloats = 4 * 200 * kSpectrumLanes;

// |X[k]|^2 for k = 0..200 of `count` (1..kSpectrumLanes) frames, frame i being the 400 samples
// first[i * hop_samples ...] times the periodic Hann window.
// power: [201][kSpectrumLanes], 64-byte aligned; lane i holds frame i, lanes >= count hold 0.
// scratch: kSpectrumScratchFloats floats, 64-byte aligned.
void power_spectra_lanes(const float* first, int64_t hop_samples, int count, float* power,
                         float* scratch);

// A mel filter bank and, per row, the run of bins outside which the row is zero: real mel
// filters are triangles a few bins wide, so the sums skip the rest (which adds nothing).
struct MelRows {
    const float* weights = nullptr;     // (n_mels, 201)
    int64_t n_mels = 0;
    const int32_t* first_bin = nullptr;  // n_mels values
    const int32_t* end_bin = nullptr;    // n_mels values; equal to first_bin for a row of zeros
};

// For every row m and lane l < count: log10(max(sum_b weights[m][b] power[b][l], 1e-10)),
// written to out[m * row_stride + l]. power: [201][kSpectrumLanes] as power_spectra_lanes
// leaves it. Returns the largest value written. NaN passes the floor, as through the
// reference's clamp; log10 is the float nearest the true value in all but rare ties.
float mel_log10_lanes(const MelRows& mel, const float* power, int count, float* out, int64_t row_stride);

// |X[k]|^2 of n_frames frames of `signal` (which holds (n_frames - 1) * hop_samples + 400
// samples), into power: (n_frames, 201), row-major.
void power_spectra(const float* signal, int64_t n_frames, int64_t hop_samples, float* power);

}  // namespace olvadin::speech::features
