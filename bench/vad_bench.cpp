// Speed of the voice-activity model on one thread: real-time factor on a minute of audio.
#include <ATen/Parallel.h>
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

// Argument: LibTorch intra-op threads of the calling thread (as set for decoding); the VAD
// must stay on one thread either way, so CPU time and wall time should agree.
void BM_SpeechProbabilities(benchmark::State& state) {
    at::set_num_threads(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_SpeechProbabilities)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
