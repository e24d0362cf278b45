// Speed of the voice-activity model, which runs on the calling thread only: time per minute of
// audio (the benchmark's time) and the real-time factor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "speech/vad/silero_vad.h"
#include "speech/vad/speech_regions.h"

namespace {

using olvadin::speech::vad::SileroVad;

std::filesystem::path model_path() {
    return std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures/engine-facts/silero_vad_v6.2.1.jit";
}

// A minute of audio alternating 1.5 s of noisy tones and 1 s of near-silence.
std::vector<float> test_audio() {
    constexpr int64_t n = 60 * 16000;
    std::vector<float> audio(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (int64_t i = 0; i < n; ++i) {
        const bool voiced = (i % 40000) < 24000;
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = noise(rng) + (voiced ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 180 * t) *
                                                                    (1 + std::sin(2 * M_PI * 4 * t)))
                                        : 0.0f);
    }
    return audio;
}

// The process's CPU time is measured beside the wall time: the VAD starts no threads, so the
// two should agree.
void BM_SpeechProbabilities(benchmark::State& state) {
    const SileroVad vad(model_path());
    const std::vector<float> audio = test_audio();
    for (auto _ : state) {
        auto probs = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
        benchmark::DoNotOptimize(probs.data());
    }
    const double audio_s = static_cast<double>(audio.size()) / 16000.0;
    // Seconds of audio per second of compute: the real-time factor.
    state.counters["x_realtime"] =
        benchmark::Counter(audio_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeechProbabilities)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
