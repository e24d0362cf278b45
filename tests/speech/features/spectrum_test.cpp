#include "speech/features/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "uniform_values.h"

namespace olvadin::speech {
namespace {

using features::kFrameSamples;
using features::kSpectrumBins;

// |X[k]|^2 of one Hann-windowed frame by the textbook sum, in double.
std::vector<double> direct_power(const float* frame) {
    std::vector<double> power(kSpectrumBins);
    for (int64_t k = 0; k < kSpectrumBins; ++k) {
        double re = 0, im = 0;
        for (int64_t n = 0; n < kFrameSamples; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFrameSamples);
            const double angle = 2 * std::numbers::pi * static_cast<double>((k * n) % kFrameSamples) / kFrameSamples;
            re += window * frame[n] * std::cos(angle);
            im -= window * frame[n] * std::sin(angle);
        }
        power[k] = re * re + im * im;
    }
    return power;
}

TEST(PowerSpectra, MatchesTheDirectTransform) {
    constexpr int64_t kHop = 160;
    struct Case {
        std::string name;
        int64_t n_frames;  // not a multiple of the lane count: the last group is partial
        std::function<float(int64_t)> sample;
    };
    const std::vector<float> noise = uniform_values(40 * kHop + kFrameSamples, 11, -1.0f, 1.0f);
    const std::vector<Case> cases = {
        {"noise", 37, [&](int64_t i) { return noise[static_cast<size_t>(i)]; }},
        // Energy in one bin (37 cycles per frame at every frame start), next to bins near 0.
        {"tone", 3, [](int64_t i) { return static_cast<float>(std::cos(2 * std::numbers::pi * 37 * i / 400.0)); }},
        // The two bins that the real-from-complex untangling treats specially.
        {"dc and nyquist", 2, [](int64_t i) { return 0.25f + (i % 2 ? -1.0f : 1.0f); }},
        // An impulse on an odd sample: it travels in the imaginary half of the packed input.
        {"impulse", 1, [](int64_t i) { return i == 201 ? 1.0f : 0.0f; }},
        {"silence", 17, [](int64_t) { return 0.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> signal(static_cast<size_t>((c.n_frames - 1) * kHop + kFrameSamples));
        for (size_t i = 0; i < signal.size(); ++i) signal[i] = c.sample(static_cast<int64_t>(i));
        std::vector<float> power(static_cast<size_t>(c.n_frames * kSpectrumBins));
        features::power_spectra(signal.data(), c.n_frames, kHop, power.data());
        for (int64_t f = 0; f < c.n_frames; ++f) {
            const std::vector<double> expected = direct_power(signal.data() + f * kHop);
            // float32 rounding: errors scale with the frame's strongest bin (silence: exactly 0).
            const double tolerance = 1e-6 * *std::max_element(expected.begin(), expected.end());
            for (int64_t k = 0; k < kSpectrumBins; ++k)
                ASSERT_NEAR(power[static_cast<size_t>(f * kSpectrumBins + k)], expected[static_cast<size_t>(k)], tolerance)
                    << "frame " << f << ", bin " << k;
        }
    }
}

}  // namespace
}  // namespace olvadin::speech
