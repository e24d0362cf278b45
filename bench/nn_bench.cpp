// Speed of the Whisper network on random weights with the released models' dimensions:
// the encoder on one 30 s window, and one decoder step of five beams (forward, logits
// to the host, cache reorder), for each compute type; and the element-wise kernels whose
// exponentials and error function are our own inline code. Compare ratios within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/random_weights.h"
#include "speech/decode/sum_exp.h"
#include "speech/nn/ops/kernels.h"
#include "speech/nn/whisper_net.h"

namespace {

using namespace olvadin::speech;

struct Config {
    std::string size;
    std::string compute_type;
    bool int8_logits = false;
};

// Threads as the network sets them by default (the encoder on every core, decoder steps on
// NetOptions' default); OLVADIN_BENCH_THREADS sets both, to compare.
int bench_threads() {
    if (const char* threads = std::getenv("OLVADIN_BENCH_THREADS"); threads && std::atoi(threads) > 0)
        return std::atoi(threads);
    return 0;
}

// Building a "small" network takes seconds and a lot of memory: keep only the latest one.
WhisperNet& network(const Config& config) {
    static std::string key;
    static std::unique_ptr<WhisperNet> net;
    const std::string wanted = config.size + "/" + config.compute_type + (config.int8_logits ? "/q" : "");
    if (net && key == wanted) return *net;
    net.reset();
    const HParams hp = whisper_dimensions(config.size);
    NetOptions options;
    options.compute_type = parse_compute_type(config.compute_type);
    options.int8_logits = config.int8_logits;
    if (bench_threads() > 0) options.num_threads = options.decoder_threads = bench_threads();
    net = std::make_unique<WhisperNet>(hp, random_whisper_weights(hp, 11), options);
    key = wanted;
    return *net;
}

// N(0, 0.5) values, roughly a real log-mel after the engine's scaling.
// Shape (n_mels, 2 * n_audio_ctx).
nn::Tensor random_mel(const HParams& hp) {
    std::mt19937_64 gen(5);
    std::normal_distribution<float> normal(0.0f, 0.5f);
    nn::Tensor mel = nn::Tensor::empty({hp.n_mels, 2 * int64_t(hp.n_audio_ctx)});
    float* x = mel.data<float>();
    for (int64_t i = 0; i < mel.numel(); ++i) x[i] = normal(gen);
    return mel;
}

void encoder_window(benchmark::State& state, Config config) {
    WhisperNet& net = network(config);
    const nn::Tensor mel = random_mel(net.hparams());
    for (auto _ : state) {
        nn::Tensor out = net.encode(mel);
        benchmark::DoNotOptimize(out.raw());
    }
}

void decoder_token_beam5(benchmark::State& state, Config config) {
    WhisperNet& net = network(config);
    const HParams& hp = net.hparams();
    const nn::Tensor audio = net.encode(random_mel(hp));
    constexpr int kBeams = 5;
    constexpr int kPrompt = 4;
    constexpr int kTokens = 100;  // sampled tokens per window before starting over
    const std::vector<int64_t> moves = {0, 0, 1, 2, 4};  // beams reselected every step
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int64_t> pick(0, hp.n_vocab - 1);
    auto random_ids = [&](int count) {
        std::vector<int64_t> ids(static_cast<size_t>(count));
        for (int64_t& id : ids) id = pick(gen);
        return ids;
    };

    DecoderState decoder = net.begin(audio, kBeams);
    auto restart = [&] {
        decoder = net.begin(audio, kBeams);
        net.forward(decoder, random_ids(kPrompt));
        decoder.reorder(std::vector<int64_t>(kBeams, 0));
    };
    restart();
    for (auto _ : state) {
        if (decoder.length() >= kPrompt + kTokens) {
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
        // (beams, 1, d) -> (beams, d) -> (beams, n_vocab)
        const nn::Tensor hidden = net.forward(decoder, random_ids(kBeams));
        const nn::Tensor logits = net.logits(hidden.reshape({kBeams, hp.n_text_state}));
        benchmark::DoNotOptimize(logits.raw());
        decoder.reorder(moves);
    }
}

// N(0, sd) floats, the same every time.
std::vector<float> normal_values(size_t n, float sd) {
    std::mt19937_64 gen(3);
    std::normal_distribution<float> normal(0.0f, sd);
    std::vector<float> v(n);
    for (float& x : v) x = normal(gen);
    return v;
}

// GELU over one layer's MLP activations of the tiny encoder (1500 x 1536), from a copy each
// time so every pass sees the same inputs (the copy is timed too, as a small constant).
void gelu_tiny_mlp(benchmark::State& state) {
    const std::vector<float> input = normal_values(1500 * 1536, 1.5f);
    std::vector<float> x(input.size());
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), x.begin());
        nn::gelu(x.data(), static_cast<int64_t>(x.size()));
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}

// The encoder's attention softmax: 1500 rows of 1500 scores.
void softmax_1500(benchmark::State& state) {
    const std::vector<float> input = normal_values(1500 * 1500, 4.0f);
    std::vector<float> x(input.size());
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), x.begin());
        nn::softmax_rows(x.data(), 1500, 1500);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}

// The decoder's log-softmax normaliser over one vocabulary row, in double.
void sum_exp_vocab(benchmark::State& state) {
    std::vector<float> row = normal_values(51865, 3.0f);
    const float top = *std::max_element(row.begin(), row.end());
    for (auto _ : state) benchmark::DoNotOptimize(sum_exp(row.data(), row.size(), top));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(row.size()));
}

void register_all() {
    benchmark::RegisterBenchmark("kernel/gelu_tiny_mlp", gelu_tiny_mlp)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernel/softmax_1500", softmax_1500)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("kernel/sum_exp_vocab", sum_exp_vocab)->Unit(benchmark::kMicrosecond);
    for (const char* size : {"tiny", "small"}) {
        for (const Config& config : {Config{size, "float32"}, Config{size, "int8"}, Config{size, "int8", true}}) {
            const std::string name = std::string(size) + "/" + config.compute_type +
                                     (config.int8_logits ? "+int8_logits" : "");
            if (!config.int8_logits)
                benchmark::RegisterBenchmark(("encoder_30s/" + name).c_str(), encoder_window, config)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(1.0);
            benchmark::RegisterBenchmark(("decoder_token_beam5/" + name).c_str(), decoder_token_beam5, config)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
