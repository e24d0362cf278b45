// Decoding and log-mel speed: how many seconds of audio each handles per second of CPU.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "speech/audio/decode.h"
#include "speech/features/log_mel.h"
#include "speech/tensor/tensor.h"

namespace {

using namespace olvadin::speech;

const std::filesystem::path kMeetingMp3 =
    std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures/audio/meeting-ja.mp3";
const std::filesystem::path kMicroModel =
    std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures/whisper/micro-f16.bin";

// The real 80-mel filter bank, stored in the micro model right after the magic, the eleven
// hyper-parameters, n_mel and n_fft. Real filters matter: the product skips each row's zeros.
// Undefined when the fixture cannot be read.
nn::Tensor real_mel_filters() {
    std::ifstream in(kMicroModel, std::ios::binary);
    in.seekg(56);
    nn::Tensor filters = nn::Tensor::empty({80, kNFreqBins});
    in.read(static_cast<char*>(filters.raw()), static_cast<std::streamsize>(filters.nbytes()));
    return in ? filters : nn::Tensor();
}

void BM_DecodeMeetingMp3(benchmark::State& state) {
    if (!std::filesystem::exists(kMeetingMp3)) {
        state.SkipWithError("shared fixtures not found");
        return;
    }
    double audio_s = 0;
    for (auto _ : state) {
        const std::vector<float> audio = decode_audio(kMeetingMp3);
        audio_s += static_cast<double>(audio.size()) / kSampleRate;
        benchmark::DoNotOptimize(audio.data());
    }
    // Seconds of audio decoded per second of wall time.
    state.counters["audio_x_realtime"] = benchmark::Counter(audio_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMeetingMp3)->Unit(benchmark::kMillisecond);

// Arg: length of the recording in 30 s windows (the log-mel adds one more of padding); 2 is a
// minute, 120 an hour.
void BM_LogMel(benchmark::State& state) {
    const nn::Tensor filters = real_mel_filters();
    if (!filters.defined()) {
        state.SkipWithError("shared fixtures not found");
        return;
    }
    const int64_t n = state.range(0) * 30 * kSampleRate;
    std::vector<float> audio(static_cast<size_t>(n));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& v : audio) v = noise(rng);
    for (auto _ : state) {
        const nn::Tensor mel = log_mel_spectrogram(audio.data(), n, filters);
        benchmark::DoNotOptimize(mel.raw());
    }
    // Time per 30 s of audio, the padding window included.
    state.counters["per_30s"] = benchmark::Counter(
        static_cast<double>(state.range(0) + 1), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogMel)->Arg(1)->Arg(2)->Arg(10)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
