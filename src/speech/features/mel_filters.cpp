#include "speech/features/mel_filters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/errors.h"
#include "speech/features/log_mel.h"

namespace olvadin::speech {
namespace {

constexpr double kSampleRate = 16000.0;
// Slaney's scale: linear below 1 kHz (3 mels per 200 Hz), logarithmic above (27 steps per
// factor 6.4).
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = kBreakHz / kLinearHzPerMel;
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
    if (hz < kBreakHz) return hz / kLinearHzPerMel;
    return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
    if (mel < kBreakMel) return kLinearHzPerMel * mel;
    return kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

}  // namespace

nn::Tensor whisper_mel_filters(int64_t n_mels) {
    if (n_mels < 1 || n_mels > 512)
        throw ComputeError("メルフィルタの数 " + std::to_string(n_mels) + " は扱えません (1〜512)。");
    // Band edges: n_mels + 2 points evenly spaced in mels from 0 Hz to the Nyquist frequency.
    const double top_mel = hz_to_mel(kSampleRate / 2);
    std::vector<double> edge_hz(static_cast<size_t>(n_mels + 2));
    // Spaced as numpy's linspace does it (index times step, the last point exact), so the
    // edges round the same way.
    const double step = top_mel / static_cast<double>(n_mels + 1);
    for (int64_t i = 0; i < n_mels + 2; ++i)
        edge_hz[static_cast<size_t>(i)] = mel_to_hz(i == n_mels + 1 ? top_mel : static_cast<double>(i) * step);

    nn::Tensor bank = nn::Tensor::zeros({n_mels, kNFreqBins});
    float* out = bank.data<float>();
    for (int64_t m = 0; m < n_mels; ++m) {
        const double lo = edge_hz[static_cast<size_t>(m)], mid = edge_hz[static_cast<size_t>(m + 1)],
                     hi = edge_hz[static_cast<size_t>(m + 2)];
        const double area = 2.0 / (hi - lo);
        for (int64_t k = 0; k < kNFreqBins; ++k) {
            const double hz = static_cast<double>(k) * (kSampleRate / static_cast<double>(kNFft));
            const double rising = (hz - lo) / (mid - lo), falling = (hi - hz) / (hi - mid);
            // The triangle is kept in single precision before its area scaling, as the
            // published banks were made, so the values agree to the last bit.
            const float triangle = static_cast<float>(std::max(0.0, std::min(rising, falling)));
            out[m * kNFreqBins + k] = static_cast<float>(static_cast<double>(triangle) * area);
        }
    }
    return bank;
}

}  // namespace olvadin::speech
