// olvadin_bench_speed: speed and memory of the Whisper network for each model size and
// compute type, beside the ceilings of this machine measured in the same run.
//
// For each configuration a fresh copy of this program (one process each, so that peak memory
// is that configuration's alone) loads a random-weight model file in the real format, encodes
// 30 s windows and times beam-5 decoder steps at several cache lengths. The parent measures
// oneDNN's int8 and float32 products and the memory read rate, and turns every figure into a
// ratio to its ceiling. Run it on an idle machine; see bench/README.md.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "ceilings.h"
#include "speech/device.h"
#include "speech/engine/engine.h"
#include "speech/model/ggml_file.h"
#include "speech/nn/ops/int8_matmul.h"
#include "speech/tensor/tensor.h"
#include "speech/tensor/threads.h"
#include "speech/nn/whisper_net.h"
#include "testkit/ggml_writer.h"

extern char** environ;

namespace {

using namespace olvadin::speech;
using namespace olvadin::bench;
using nlohmann::json;

constexpr const char* kUsage = R"(usage: olvadin_bench_speed [options]

  --sizes LIST          model dimensions, comma-separated: tiny,small,medium,large-v3
                        (default: tiny,small,medium)
  --types LIST          compute types: float32,int8 (default: both)
  --reps N              timed repetitions of each measurement (default: 3)
  --steps N             decoder steps timed per repetition at each cache length (default: 4)
  --encoder-threads N   threads for the encoder (default: every core, as the engine)
  --decoder-threads N   threads sharing each decoder step (default: the engine's choice)
  --no-file             skip the whole-file run (the engine on the 45 s meeting, voice
                        filter on) that gives real-time factor and peak RSS of a real run
  --model-dir DIR       keep the random-weight model files here and reuse them
                        (default: a temporary folder removed at the end)
  --json                print the results as one JSON document instead of the table
)";

constexpr int kBeams = 5;
constexpr int kCacheLengths[] = {4, 100, 220};
// The hour's projection: 30 s windows, and the text tokens (decoder steps) of a busy one.
constexpr double kWindowsPerHour = 120;
constexpr int kProjectedTokens = 100;
constexpr int64_t kGemmM = 1500, kGemmK = 768, kGemmN = 3072;  // an encoder MLP product

struct Options {
    std::vector<std::string> sizes = {"tiny", "small", "medium"};
    std::vector<std::string> types = {"float32", "int8"};
    int reps = 3;
    int steps = 4;
    int encoder_threads = olvadin::speech::nn::usable_cores();  // the engine's default
    int decoder_threads = 0;  // the network's default
    std::filesystem::path model_dir;
    bool json = false;
    bool whole_file = true;
    // Set only in the child that measures one configuration.
    std::filesystem::path child_model;
    std::string child_type;
    bool child_whole_file = false;
};

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (arg == "--json") {
            o.json = true;
            continue;
        }
        if (arg == "--no-file") {
            o.whole_file = false;
            continue;
        }
        if (arg == "--child-whole-file") {
            o.child_whole_file = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--sizes") o.sizes = split_list(value);
        else if (arg == "--types") o.types = split_list(value);
        else if (arg == "--reps") o.reps = positive(arg, value);
        else if (arg == "--steps") o.steps = positive(arg, value);
        else if (arg == "--encoder-threads") o.encoder_threads = positive(arg, value);
        else if (arg == "--decoder-threads") o.decoder_threads = positive(arg, value);
        else if (arg == "--model-dir") o.model_dir = value;
        else if (arg == "--child-model") o.child_model = value;
        else if (arg == "--child-type") o.child_type = value;
        else throw std::invalid_argument("unknown option " + arg);
    }
    for (const std::string& size : o.sizes)
        if (size != "tiny" && size != "small" && size != "medium" && size != "large-v3")
            throw std::invalid_argument("unknown size \"" + size + "\" (tiny, small, medium or large-v3)");
    for (const std::string& type : o.types)
        if (type != "float32" && type != "int8")
            throw std::invalid_argument("unknown compute type \"" + type + "\" (float32 or int8)");
    if (o.sizes.empty() || o.types.empty()) throw std::invalid_argument("nothing to measure");
    return o;
}

// ---------------------------------------------------------------------------------------
// The child: one configuration, measured through the network's public interface.

// Roughly the range of a real log-mel after the engine's scaling: N(0, 0.5) values.
// Shape (n_mels, 2 * n_audio_ctx).
nn::Tensor random_mel(const HParams& hp, std::mt19937_64& gen) {
    nn::Tensor mel = nn::Tensor::empty({hp.n_mels, 2 * int64_t(hp.n_audio_ctx)});
    std::normal_distribution<float> normal(0.0f, 0.5f);
    float* x = mel.data<float>();
    for (int64_t i = 0; i < mel.numel(); ++i) x[i] = normal(gen);
    return mel;
}

// count token ids drawn uniformly from the whole vocabulary.
std::vector<int64_t> random_ids(const HParams& hp, size_t count, std::mt19937_64& gen) {
    std::uniform_int_distribution<int64_t> pick(0, hp.n_vocab - 1);
    std::vector<int64_t> ids(count);
    for (int64_t& id : ids) id = pick(gen);
    return ids;
}

json measure_configuration(const Options& o) {
    json r;
    auto start = Clock::now();
    const ModelFile file = ModelFile::open(o.child_model);
    NetOptions net_options;
    net_options.compute_type = parse_compute_type(o.child_type);
    net_options.num_threads = o.encoder_threads;
    net_options.decoder_threads = o.decoder_threads;
    const std::unique_ptr<WhisperNet> net = WhisperNet::load(file, net_options);
    r["load_s"] = seconds_since(start);
    r["decoder_threads"] = net->decoder_threads();
    r["rss_after_load_mib"] = current_rss_mib();
    const olvadin::speech::ComputeForms forms = net->compute_forms();
    r["isa"] = {{"instruction_set", forms.isa},
                {"linear", forms.linear},
                {"attention", forms.attention},
                {"audio_kv", forms.audio_kv},
                {"cache", forms.cache}};

    const HParams& hp = net->hparams();
    std::mt19937_64 gen(11);
    const nn::Tensor mel = random_mel(hp, gen);

    start = Clock::now();
    nn::Tensor audio = net->encode(mel);
    r["encoder_first_s"] = seconds_since(start);
    std::vector<double> encoder_s;
    for (int i = 0; i < o.reps; ++i) {
        start = Clock::now();
        audio = net->encode(mel);
        encoder_s.push_back(seconds_since(start));
    }
    r["encoder_s"] = median(encoder_s);
    r["encoder_min_s"] = minimum(encoder_s);
    r["rss_after_encoder_mib"] = current_rss_mib();

    // A beam-5 step as the search runs it: five rows through the decoder, their logits to the
    // host, the cache reordered for the surviving beams.
    const std::vector<int64_t> survivors = {0, 0, 1, 2, 4};
    json steps = json::array();
    for (const int length : kCacheLengths) {
        if (length + o.steps > hp.n_text_ctx) continue;
        std::vector<double> step_ms;
        // Repetition -1 is not timed: the first steps after the encoder pay for the decoder's
        // first use (kernels chosen, buffers grown).
        for (int rep = length == kCacheLengths[0] ? -1 : 0; rep < o.reps; ++rep) {
            DecoderState state = net->begin(audio, kBeams);
            net->forward(state, random_ids(hp, size_t(length), gen));
            state.reorder(std::vector<int64_t>(kBeams, 0));
            // Drawn before the clock starts: only the network is timed.
            std::vector<std::vector<int64_t>> tokens;
            for (int s = 0; s < o.steps; ++s) tokens.push_back(random_ids(hp, kBeams, gen));
            start = Clock::now();
            for (int s = 0; s < o.steps; ++s) {
                // (beams, 1, d) -> (beams, d) -> (beams, n_vocab)
                const nn::Tensor hidden = net->forward(state, tokens[size_t(s)]);
                const nn::Tensor logits = net->logits(hidden.reshape({kBeams, hp.n_text_state}));
                if (logits.numel() == 0) throw std::runtime_error("empty logits");
                state.reorder(survivors);
            }
            if (rep >= 0) step_ms.push_back(seconds_since(start) * 1000.0 / o.steps);
        }
        steps.push_back({{"cache", length}, {"ms", median(step_ms)}, {"min_ms", minimum(step_ms)}});
    }
    r["step"] = std::move(steps);

    // The word-timing pass of a window with 100 text tokens: one forced pass over the prompt and
    // the text, the cross-attention scores of a few heads copied out, and the text's logits.
    std::vector<int> text(kProjectedTokens + 4);
    for (int& id : text) id = int(random_ids(hp, 1, gen)[0]);
    std::vector<std::pair<int, int>> heads;
    for (int h = 0; h < std::min(6, hp.n_text_head); ++h) heads.emplace_back(hp.n_text_layer - 1, h);
    std::vector<double> pass_ms;
    for (int rep = 0; rep < o.reps; ++rep) {
        start = Clock::now();
        const ForcedPass pass = net->forced_pass(audio, text, heads, /*with_logits=*/true);
        if (pass.logits.numel() == 0) throw std::runtime_error("empty logits");
        pass_ms.push_back(seconds_since(start) * 1000.0);
    }
    r["word_timing_pass_ms"] = median(pass_ms);
    r["peak_rss_mib"] = peak_rss_mib();
    return r;
}

std::filesystem::path fixtures() { return std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures"; }

// The child for a real run: the engine on the 45 s meeting with the voice filter, as a user
// would run it; its peak memory is the one the memory target is about.
json measure_whole_file(const Options& o) {
    const auto start = Clock::now();
    const auto model = WhisperModel::load(o.child_model.string(), "cpu", o.child_type);
    TranscribeOptions options;
    options.vad_model_path = (fixtures() / "engine-facts/silero_vad_v6.2.1.jit").string();
    // Random weights never decode well, so every window would be retried at five more
    // temperatures; a real model rarely is. The memory of the run does not depend on it.
    options.temperature_fallback = false;
    const auto stream = model->transcribe((fixtures() / "audio/meeting-ja.wav").string(), options);
    int segments = 0;
    while (stream->next()) ++segments;
    const double seconds = seconds_since(start);
    const Timings& t = stream->timings();
    return {{"seconds", seconds},
            {"audio_s", stream->info().duration_s},
            {"real_time_factor", seconds / stream->info().duration_s},
            {"windows", t.windows},
            {"segments", segments},
            {"encoder_s", t.encoder_s},
            {"decoder_s", t.decoder_s},
            {"peak_rss_mib", peak_rss_mib()}};
}

// ---------------------------------------------------------------------------------------
// The parent: models, ceilings, one child per configuration, ratios.

// Operation counts (multiply and add counted apart) and byte counts from the dimensions.
struct Work {
    double enc_linear_ops, enc_other_ops;  // per 30 s window
    double dec_weight_elems, vocab_elems;  // weights a decoder step reads
    double weights_held_bytes;             // what the loaded network holds
    double cross_cache_bytes;              // cross-attention keys/values a step reads
    double self_cache_bytes_per_token;     // self-attention keys/values per cached position, all beams
};

Work work_of(const HParams& hp, bool int8) {
    const double ctx = hp.n_audio_ctx, d = hp.n_audio_state, td = hp.n_text_state;
    const double le = hp.n_audio_layer, ld = hp.n_text_layer, vocab = hp.n_vocab;
    Work w{};
    // Per encoder block: query, key, value and output (4 d^2) and the MLP (8 d^2) per position.
    w.enc_linear_ops = 2.0 * ctx * 12.0 * d * d * le;
    // Attention scores and their weighted sum, and the two convolutions in front.
    w.enc_other_ops = 2.0 * 2.0 * ctx * ctx * d * le + 2.0 * (2 * ctx) * d * 3 * hp.n_mels +
                      2.0 * ctx * d * 3 * d;
    // Per decoder block and step: self-attention (4 d^2), cross-attention query and output
    // (2 d^2; its keys and values are computed once per window) and the MLP (8 d^2).
    w.dec_weight_elems = 14.0 * td * td * ld;
    w.vocab_elems = vocab * td;
    const double linear_elems = 12.0 * d * d * le + 16.0 * td * td * ld;
    const double other_elems = 3.0 * d * hp.n_mels + 3.0 * d * d + ctx * d + hp.n_text_ctx * td +
                               vocab * td;
    // int8 holds its linear layers and the vocabulary table (which the embedding lookup reads
    // too) in one byte per weight, and, where the CPU has bf16 products, both attention caches
    // in two bytes per value.
    w.weights_held_bytes = int8 ? linear_elems + vocab * td + (other_elems - vocab * td) * 4
                                : (linear_elems + other_elems) * 4;
    const double cache_value_bytes =
        int8 && olvadin::speech::nn::int8_form() != olvadin::speech::nn::Int8Form::none ? 2 : 4;
    w.cross_cache_bytes = ld * 2.0 * ctx * td * cache_value_bytes;
    w.self_cache_bytes_per_token = ld * 2.0 * kBeams * td * cache_value_bytes;
    return w;
}

std::filesystem::path model_file(const std::filesystem::path& dir, const std::string& size) {
    const std::filesystem::path path = dir / ("random-" + size + "-f16.bin");
    if (std::filesystem::exists(path)) return path;  // the writer renames only complete files
    std::cerr << "writing a random-weight " << size << " model to " << path.string() << " ...\n";
    RandomModelOptions options;
    options.hparams = *whisper_preset(size);
    options.type = TensorType::f16;  // as the released model files
    options.seed = 1;
    write_random_model(path, options);
    return path;
}

// Runs this program again for one configuration and returns what it measured.
json run_child(const Options& o, const std::filesystem::path& model, const std::string& type,
              bool whole_file) {
    std::vector<std::string> args = {
        "olvadin_bench_speed",       "--child-model",     model.string(),
        "--child-type",              type,                "--reps",
        std::to_string(o.reps),      "--steps",           std::to_string(o.steps),
        "--encoder-threads",         std::to_string(o.encoder_threads)};
    if (o.decoder_threads > 0) args.insert(args.end(), {"--decoder-threads", std::to_string(o.decoder_threads)});
    if (whole_file) args.push_back("--child-whole-file");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const std::string self = olvadin::platform::executable_path().value_or("olvadin_bench_speed").string();
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start a measuring process");
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
        throw std::runtime_error("the measuring process failed (status " + std::to_string(status) + ")");
    return json::parse(out);
}

struct Ceilings {
    GemmCeiling int8, f32;
    double bandwidth_one_gbs = 0, bandwidth_all_gbs = 0;
    int threads = 1;
};

Ceilings measure_ceilings(const Options& o) {
    Ceilings c;
    c.threads = o.encoder_threads;
    std::cerr << "measuring this machine's ceilings ...\n";
    const int reps = std::max(5, o.reps);
    c.int8 = measure_gemm(true, kGemmM, kGemmK, kGemmN, c.threads, reps);
    c.f32 = measure_gemm(false, kGemmM, kGemmK, kGemmN, c.threads, reps);
    c.bandwidth_one_gbs = measure_read_bandwidth_gbs(1, reps);
    c.bandwidth_all_gbs = measure_read_bandwidth_gbs(c.threads, reps);
    return c;
}

// Adds the ratios to one configuration's measurements.
json derive(const json& m, const HParams& hp, bool int8, const Ceilings& c, double file_bytes) {
    const Work w = work_of(hp, int8);
    const double gemm_gops = int8 ? c.int8.gops() : c.f32.gops();
    const double bw = c.bandwidth_all_gbs * 1e9;
    json d;
    const double enc_s = m["encoder_s"];
    d["encoder_linear_gops"] = w.enc_linear_ops / enc_s / 1e9;
    d["encoder_linear_of_ceiling"] = w.enc_linear_ops / enc_s / 1e9 / gemm_gops;
    // The time the products alone would take at the ceilings: linear layers at the compute
    // type's rate, attention and convolutions at float32's.
    const double floor_s = w.enc_linear_ops / (gemm_gops * 1e9) + w.enc_other_ops / (c.f32.gops() * 1e9);
    d["encoder_floor_s"] = floor_s;
    d["encoder_x_floor"] = enc_s / floor_s;
    json steps = json::array();
    for (const json& s : m["step"]) {
        const double bytes_per_weight = int8 ? 1 : 4;
        const double weight_bytes = (w.dec_weight_elems + w.vocab_elems) * bytes_per_weight;
        const double cache_bytes = w.cross_cache_bytes + w.self_cache_bytes_per_token * double(s["cache"]);
        const double ms = s["ms"];
        steps.push_back({{"cache", s["cache"]},
                         {"weight_mb", weight_bytes / 1e6},
                         {"cache_mb", cache_bytes / 1e6},
                         {"read_gbs", (weight_bytes + cache_bytes) / (ms / 1000.0) / 1e9},
                         {"of_bandwidth", (weight_bytes + cache_bytes) / (ms / 1000.0) / bw},
                         {"floor_ms", (weight_bytes + cache_bytes) / bw * 1000.0}});
    }
    d["step"] = std::move(steps);
    // An hour of speech: 120 windows, each the encoder, 100 beam-5 steps at cache 100 and the
    // word-timing pass; the search between steps and the audio's decoding are left out.
    for (const json& s : m["step"])
        if (s["cache"] == 100 && m.contains("word_timing_pass_ms"))
            d["hour_projection_s"] = kWindowsPerHour * (enc_s + kProjectedTokens * double(s["ms"]) / 1000.0 +
                                                        double(m["word_timing_pass_ms"]) / 1000.0);
    d["load_file_mb"] = file_bytes / 1e6;
    d["load_floor_s"] = file_bytes / bw;
    d["weights_held_mib"] = w.weights_held_bytes / (1024.0 * 1024.0);
    d["peak_rss_x_weights"] = double(m["peak_rss_mib"]) / (w.weights_held_bytes / (1024.0 * 1024.0));
    return d;
}

// Targets on two cores for the small and medium models; the peak-memory one is for a whole 45 s
// file, the hour is the projection above.
struct Target {
    double limit;
    const char* unit;
};
using Targets = std::map<std::string, Target>;
const std::map<std::string, Targets> kTargets = {
    {"small",
     {{"load_s", {1.0, "s"}},
      {"encoder_s", {0.45, "s"}},
      {"step100_ms", {6.0, "ms"}},
      {"peak_rss_mib", {420, "MiB"}},
      {"hour_min", {3.0, "min"}}}},
    {"medium",
     {{"load_s", {1.5, "s"}},
      {"encoder_s", {1.35, "s"}},
      {"step100_ms", {16.0, "ms"}},
      {"peak_rss_mib", {950, "MiB"}},
      {"hour_min", {7.0, "min"}}}}};
// The small model's where the int8 layers run without VNNI (AVX2 laptops, or OLVADIN_MAX_ISA=avx2).
const Targets kSmallTargetsAvx2 = {
    {"load_s", {1.0, "s"}}, {"encoder_s", {1.5, "s"}}, {"step100_ms", {12.0, "ms"}}, {"peak_rss_mib", {475, "MiB"}}};
// And where they run on AVX-VNNI without AVX-512 (Intel 12th generation Core and later, or
// OLVADIN_MAX_ISA=avx2_vnni).
const Targets kSmallTargetsAvx2Vnni = {
    {"load_s", {1.0, "s"}}, {"encoder_s", {0.8, "s"}}, {"step100_ms", {9.0, "ms"}}, {"peak_rss_mib", {475, "MiB"}}};

// m: the configuration's measurements (their "isa" picks the table); int8 only.
std::string target_note(const std::string& size, const json& m, const std::string& key, double value) {
    const bool int8 = m.contains("isa") && m["isa"]["linear"] != "float32";
    const bool avx2 = int8 && m["isa"]["linear"] == "int8-avx2";
    const bool avx2_vnni = int8 && m["isa"]["instruction_set"] == "avx2_vnni";
    const auto table = kTargets.find(size);
    if (!int8 || table == kTargets.end()) return "";
    const Targets& targets = avx2 && size == "small"        ? kSmallTargetsAvx2
                             : avx2_vnni && size == "small" ? kSmallTargetsAvx2Vnni
                                                            : table->second;
    const auto t = targets.find(key);
    if (t == targets.end()) return "";
    char text[96];
    std::snprintf(text, sizeof text, "   target <= %g %s: %s", t->second.limit, t->second.unit,
                  value <= t->second.limit ? "ok" : "OVER");
    return text;
}

void print_ceilings(const Ceilings& c) {
    std::printf("Ceilings of this machine, this run (%d threads):\n", c.threads);
    std::printf("  oneDNN product %lldx%lldx%lld int8 (u8*s8):  %7.2f ms  %7.0f GOP/s\n",
                (long long)kGemmM, (long long)kGemmK, (long long)kGemmN, c.int8.seconds * 1e3, c.int8.gops());
    std::printf("  oneDNN product %lldx%lldx%lld float32:       %7.2f ms  %7.0f GFLOP/s\n",
                (long long)kGemmM, (long long)kGemmK, (long long)kGemmN, c.f32.seconds * 1e3, c.f32.gops());
    std::printf("  memory read: %.1f GB/s on one thread, %.1f GB/s on %d\n\n", c.bandwidth_one_gbs,
                c.bandwidth_all_gbs, c.threads);
}

void print_configuration(const std::string& size, const std::string& type, const json& m, const json& d,
                         const Options& o) {
    std::printf("%s %s   (encoder on %d threads, decoder steps on %d)\n", size.c_str(), type.c_str(),
                o.encoder_threads, int(m["decoder_threads"]));
    const json& isa = m["isa"];
    std::printf("  isa %s: linear layers %s, attention products %s, audio keys/values %s, cache %s\n",
                std::string(isa["instruction_set"]).c_str(), std::string(isa["linear"]).c_str(),
                std::string(isa["attention"]).c_str(), std::string(isa["audio_kv"]).c_str(),
                std::string(isa["cache"]).c_str());
    const double load_s = m["load_s"];
    std::printf("  load                      %8.3f s    reads %.0f MB, %.0fx the time to read it from memory%s\n",
                load_s, double(d["load_file_mb"]), load_s / double(d["load_floor_s"]),
                target_note(size, m, "load_s", load_s).c_str());
    const double enc_s = m["encoder_s"];
    std::printf("  encoder, one 30 s window  %8.3f s    (min %.3f, first %.3f) linear layers %.0f GOP/s = %.1f%% of "
                "the %s product ceiling; %.1fx the products' floor of %.3f s%s\n",
                enc_s, double(m["encoder_min_s"]), double(m["encoder_first_s"]), double(d["encoder_linear_gops"]),
                100.0 * double(d["encoder_linear_of_ceiling"]), type.c_str(), double(d["encoder_x_floor"]),
                double(d["encoder_floor_s"]), target_note(size, m, "encoder_s", enc_s).c_str());
    for (size_t i = 0; i < m["step"].size(); ++i) {
        const json& s = m["step"][i];
        const json& r = d["step"][i];
        const int length = s["cache"];
        const double ms = s["ms"];
        std::printf("  beam-5 step, cache %-4d   %8.2f ms   (min %.2f) reads %.0f MB weights + %.0f MB cache = %.1f GB/s, "
                    "%.0f%% of bandwidth; floor %.2f ms%s\n",
                    length, ms, double(s["min_ms"]), double(r["weight_mb"]), double(r["cache_mb"]),
                    double(r["read_gbs"]), 100.0 * double(r["of_bandwidth"]), double(r["floor_ms"]),
                    length == 100 ? target_note(size, m, "step100_ms", ms).c_str() : "");
    }
    const double peak = m["peak_rss_mib"];
    std::printf("  peak RSS                  %8.0f MiB  (after load %.0f, after encoder %.0f) %.2fx the %.0f MiB of "
                "weights held\n",
                peak, double(m["rss_after_load_mib"]), double(m["rss_after_encoder_mib"]),
                double(d["peak_rss_x_weights"]), double(d["weights_held_mib"]));
    if (d.contains("hour_projection_s"))
        std::printf("  word-timing pass, 100 tokens %6.1f ms\n"
                    "  one hour of speech        %8.1f min  projected: %d windows x (encoder + %d steps at cache 100 + "
                    "word-timing pass)%s\n",
                    double(m["word_timing_pass_ms"]), double(d["hour_projection_s"]) / 60.0, int(kWindowsPerHour),
                    kProjectedTokens, target_note(size, m, "hour_min", double(d["hour_projection_s"]) / 60.0).c_str());
    if (m.contains("whole_file_error"))
        std::printf("  45 s file: %s\n", std::string(m["whole_file_error"]).c_str());
    if (m.contains("whole_file")) {
        const json& f = m["whole_file"];
        const double file_peak = f["peak_rss_mib"];
        std::printf("  45 s file, voice filter   %8.2f s    real-time factor %.2f, %d windows (encoder %.2f s, decoder %.2f s)\n"
                    "  peak RSS, 45 s file       %8.0f MiB%s\n",
                    double(f["seconds"]), double(f["real_time_factor"]), int(f["windows"]), double(f["encoder_s"]),
                    double(f["decoder_s"]), file_peak, target_note(size, m, "peak_rss_mib", file_peak).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

int run_parent(const Options& o) {
    std::optional<TempDir> temp;
    std::filesystem::path dir = o.model_dir;
    if (dir.empty()) {
        temp.emplace("olvadin-bench-speed");
        dir = temp->path();
    } else {
        std::filesystem::create_directories(dir);
    }

    const Ceilings c = measure_ceilings(o);
    if (!o.json) print_ceilings(c);

    json runs = json::array();
    int failures = 0;
    for (const std::string& size : o.sizes) {
        const std::filesystem::path model = model_file(dir, size);
        const HParams hp = *whisper_preset(size);
        for (const std::string& type : o.types) {
            std::cerr << "measuring " << size << " " << type << " ...\n";
            json run = {{"size", size}, {"compute_type", type}};
            try {
                json m = run_child(o, model, type, false);
                if (o.whole_file) {
                    try {
                        m["whole_file"] = run_child(o, model, type, true);
                    } catch (const std::exception& e) {  // keep the network's figures
                        ++failures;
                        m["whole_file_error"] = e.what();
                    }
                }
                const json d = derive(m, hp, type == "int8", c, double(std::filesystem::file_size(model)));
                if (!o.json) print_configuration(size, type, m, d, o);
                run["measured"] = m;
                run["ratios"] = d;
            } catch (const std::exception& e) {
                ++failures;
                run["error"] = e.what();
                if (!o.json) std::printf("%s %s: %s\n\n", size.c_str(), type.c_str(), e.what());
            }
            runs.push_back(std::move(run));
        }
    }

    if (o.json) {
        json targets = json::object();
        for (const auto& [size, table] : kTargets)
            for (const auto& [key, t] : table) targets[size][key] = t.limit;
        const json doc = {
            {"threads", {{"encoder", o.encoder_threads}, {"decoder", o.decoder_threads}}},
            {"reps", o.reps},
            {"ceilings",
             {{"gemm", {{"m", kGemmM}, {"k", kGemmK}, {"n", kGemmN}}},
              {"int8_ms", c.int8.seconds * 1e3},
              {"int8_gops", c.int8.gops()},
              {"float32_ms", c.f32.seconds * 1e3},
              {"float32_gops", c.f32.gops()},
              {"read_gbs_one_thread", c.bandwidth_one_gbs},
              {"read_gbs_all_threads", c.bandwidth_all_gbs}}},
            {"targets_int8", targets},
            {"runs", runs}};
        std::cout << doc.dump(2) << "\n";
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_speed: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    try {
        if (!o.child_model.empty()) {
            std::cout << (o.child_whole_file ? measure_whole_file(o) : measure_configuration(o)).dump() << "\n";
            return 0;
        }
        return run_parent(o);
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_speed: " << e.what() << "\n";
        return 1;
    }
}
