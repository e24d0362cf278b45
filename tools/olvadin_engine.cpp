// olvadin-engine: runs the speech engine on one file and prints the result as JSON, so the
// engine can be checked and timed from outside. With --compare-int8 it measures instead how
// often the int8 network picks float32's next token (testkit/int8_agreement.h).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "speech/audio/decode.h"
#include "speech/engine/engine.h"
#include "speech/features/log_mel.h"
#include "speech/model/ggml_file.h"
#include "speech/nn/whisper_net.h"
#include "speech/text/tokenizer.h"
#include "speech/text/utf8.h"
#include "testkit/int8_agreement.h"

namespace {

constexpr const char* usage =
    "usage: olvadin-engine --model PATH [--device cpu|cuda] [--compute-type int8|float32|float16]\n"
    "                      [--beam N] [--no-vad] [--vad-model PATH] [--no-word-timestamps]\n"
    "                      [--temperature-fallback on|off] [--no-condition] [--language CODE]\n"
    "                      [--threads N] [--timing] AUDIO\n"
    "       olvadin-engine --compare-int8 MODEL [--language CODE] [--threads N] [--all-windows] AUDIO\n"
    "           builds the float32 and the int8 network of MODEL; in the first two 30 s windows\n"
    "           of AUDIO (with --all-windows: every one) float32 decodes 224 text tokens greedily,\n"
    "           both networks are forced over them, and their top-1 choices are compared step by step\n"
    "  --threads N: CPUs the network may use (default: every CPU this process may run on)\n";

struct Args {
    std::string model, device = "cpu", compute_type = "int8", audio;
    olvadin::speech::TranscribeOptions options;
    bool timing = false;
    int threads = 0;  // 0: the engine's default
    std::string compare_int8_model;  // set: compare int8 with float32 instead of transcribing
    bool all_windows = false;        // --compare-int8 over every 30 s window, not the first two
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model") a.model = value();
        else if (arg == "--device") a.device = value();
        else if (arg == "--compute-type") a.compute_type = value();
        else if (arg == "--beam") a.options.beam_size = std::stoi(value());
        else if (arg == "--no-vad") a.options.vad_filter = false;
        else if (arg == "--vad-model") a.options.vad_model_path = value();
        else if (arg == "--no-word-timestamps") a.options.word_timestamps = false;
        else if (arg == "--no-condition") a.options.condition_on_previous_text = false;
        else if (arg == "--language") a.options.language = value();
        else if (arg == "--timing") a.timing = true;
        else if (arg == "--threads") {
            const std::string v = value();
            size_t used = 0;
            const int n = v.empty() || v[0] < '0' || v[0] > '9' ? 0 : std::stoi(v, &used);
            if (n < 1 || used != v.size()) throw std::invalid_argument("--threads takes a whole number of at least 1");
            a.threads = n;
        }
        else if (arg == "--compare-int8") a.compare_int8_model = value();
        else if (arg == "--all-windows") a.all_windows = true;
        else if (arg == "--temperature-fallback") {
            const std::string v = value();
            if (v != "on" && v != "off") throw std::invalid_argument("--temperature-fallback takes on or off");
            a.options.temperature_fallback = v == "on";
        } else if (!arg.empty() && arg[0] == '-') throw std::invalid_argument("unknown option " + arg);
        else if (a.audio.empty()) a.audio = arg;
        else throw std::invalid_argument("only one audio file is taken");
    }
    if (!a.compare_int8_model.empty()) {
        if (!a.model.empty()) throw std::invalid_argument("--compare-int8 takes the model itself; drop --model");
        if (a.audio.empty()) throw std::invalid_argument("--compare-int8 needs MODEL and AUDIO");
        return a;
    }
    if (a.all_windows) throw std::invalid_argument("--all-windows belongs to --compare-int8");
    if (a.model.empty() || a.audio.empty()) throw std::invalid_argument("--model and AUDIO are required");
    if (a.options.beam_size < 1) throw std::invalid_argument("--beam must be at least 1");
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole run's figures: the work done (windows, decoder steps, tokens), where the time
// went, peak memory and the CPU time this process used, as one line for people and as JSON.
struct RunTiming {
    std::string line;
    nlohmann::json json;
};

RunTiming run_timing(double load_s, const olvadin::speech::Timings& t, double total_s) {
    const olvadin::platform::CpuTimes cpu = olvadin::platform::cpu_times();
    const double peak_rss_mib = double(olvadin::platform::peak_resident_bytes()) / (1024.0 * 1024.0);
    const double user_s = cpu.user_s, system_s = cpu.system_s;
    char line[512];
    std::snprintf(line, sizeof line,
                  "timing: windows %d, decoder steps %lld, tokens %lld; load %.3f s, audio %.3f s, "
                  "VAD %.3f s, encode %.3f s, decode %.3f s, align %.3f s, total %.3f s; peak RSS %.0f MiB; "
                  "CPU user %.3f s, system %.3f s",
                  t.windows, static_cast<long long>(t.decoder_steps), static_cast<long long>(t.tokens), load_s,
                  t.decode_audio_s, t.vad_s, t.encoder_s, t.decoder_s, t.align_s, total_s, peak_rss_mib, user_s,
                  system_s);
    return {line,
            {{"windows", t.windows},       {"decoder_steps", t.decoder_steps},
             {"tokens", t.tokens},         {"load_s", load_s},
             {"decode_audio_s", t.decode_audio_s}, {"vad_s", t.vad_s},
             {"encoder_s", t.encoder_s},   {"decoder_s", t.decoder_s},
             {"align_s", t.align_s},       {"total_s", total_s},
             {"peak_rss_mib", peak_rss_mib}, {"cpu_user_s", user_s},
             {"cpu_system_s", system_s}}};
}

nlohmann::json rate_or_null(int64_t part, int64_t whole) {
    return whole == 0 ? nlohmann::json(nullptr) : nlohmann::json(double(part) / double(whole));
}

// --compare-int8: both networks of one model file on the first windows of a recording.
int compare_int8(const Args& args) {
    namespace sp = olvadin::speech;
    const sp::ModelFile file = sp::ModelFile::open(sp::utf8_path(args.compare_int8_model));
    file.check_whisper_tensors();
    const sp::Tokenizer tokenizer(file.vocabulary(), file.hparams().n_vocab);
    sp::NetOptions options;
    options.num_threads = args.threads;
    options.compute_type = sp::ComputeType::float32;
    const auto float32 = sp::WhisperNet::load(file, options);
    options.compute_type = sp::ComputeType::int8;  // the rest as the engine builds it
    const auto int8 = sp::WhisperNet::load(file, options);

    // The whole recording's log-mel, cut into windows as the long-form loop cuts them.
    const std::vector<float> samples = sp::decode_audio(sp::utf8_path(args.audio));
    const sp::nn::Tensor mel =
        sp::log_mel_spectrogram(samples.data(), static_cast<int64_t>(samples.size()), file.mel_filters());
    const int64_t content_frames = static_cast<int64_t>(samples.size()) / sp::kHopSamples;
    sp::Int8RecordingOptions compare;
    compare.language = args.options.language;
    // Two windows hold a few hundred steps, too few to tell a rounding's near ties from a
    // systematic loss on real weights; the whole recording holds several times more.
    if (args.all_windows) {
        compare.seek_frames.clear();
        const int64_t window_frames = 2 * int64_t{file.hparams().n_audio_ctx};
        for (int64_t f = 0; f < content_frames; f += window_frames) compare.seek_frames.push_back(f);
    }
    const sp::Int8Agreement a =
        sp::compare_int8_on_recording(*float32, *int8, tokenizer, mel, content_frames, compare);
    if (a.windows == 0) throw std::invalid_argument(args.audio + " holds no audio to compare on");

    std::cerr << "compare-int8: " << args.compare_int8_model << " (float32 as " << float32->compute_type()
              << ", int8 as " << int8->compute_type() << ") on " << args.audio << ", " << a.windows
              << " window(s) of " << compare.steps << " greedy float32 steps among text tokens, language "
              << compare.language << "\n"
              << sp::describe(a);
    const double shown = a.bands.front().min_margin;
    const std::vector<sp::Int8Flip> clear_flips = a.flips_at(shown);
    if (!clear_flips.empty())
        std::cerr << "  flips where float32 led by >= " << shown << ":\n" << sp::describe(clear_flips);

    nlohmann::json bands = nlohmann::json::array();
    for (const sp::AgreementBand& b : a.bands)
        bands.push_back({{"min_margin", b.min_margin},
                         {"steps", b.steps},
                         {"agree", b.agree},
                         {"agreement", rate_or_null(b.agree, b.steps)}});
    nlohmann::json flips = nlohmann::json::array();
    for (const sp::Int8Flip& f : a.flips)
        flips.push_back({{"where", f.where},
                         {"row", f.row},
                         {"float32_token", f.float32_token},
                         {"int8_token", f.int8_token},
                         {"float32_margin", f.float32_margin},
                         {"float32_gap", f.float32_gap},
                         {"int8_gap", f.int8_gap}});
    const nlohmann::json out = {
        {"compare_int8",
         {{"model", args.compare_int8_model},
          {"audio", args.audio},
          {"language", compare.language},
          {"compute_types", {{"float32", float32->compute_type()}, {"int8", int8->compute_type()}}},
          {"windows", a.windows},
          {"steps_per_window", compare.steps},
          {"steps", a.steps},
          {"agree", a.agree},
          {"agreement", rate_or_null(a.agree, a.steps)},
          {"confident", std::move(bands)},
          {"max_logit_error", a.max_logit_error},
          {"flips", std::move(flips)}}}};
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    try {
        args = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << usage;
        return 1;
    }
    try {
        if (!args.compare_int8_model.empty()) return compare_int8(args);
        using olvadin::speech::WhisperModel;
        const auto start = std::chrono::steady_clock::now();
        const auto model =
            WhisperModel::load(args.model, args.device, args.compute_type, olvadin::speech::ModelStore(), {}, args.threads);
        const auto stream = model->transcribe(args.audio, args.options);
        nlohmann::json segments = nlohmann::json::array();
        while (auto s = stream->next()) {
            nlohmann::json seg = {{"start", s->start_s}, {"end", s->end_s}, {"text", s->text},
                                  {"tokens", s->tokens}, {"avg_logprob", s->avg_logprob},
                                  {"compression_ratio", s->compression_ratio},
                                  {"no_speech_prob", s->no_speech_prob},
                                  {"temperature", s->temperature}};
            if (args.options.word_timestamps) {
                nlohmann::json words = nlohmann::json::array();
                for (const auto& w : s->words)
                    words.push_back({{"text", w.text}, {"start", w.start_s}, {"end", w.end_s},
                                     {"probability", w.probability}});
                seg["words"] = std::move(words);
            }
            segments.push_back(std::move(seg));
        }
        const auto& damage = stream->info().audio;
        nlohmann::json out = {
            {"duration", stream->info().duration_s},
            {"language", stream->info().language},
            {"segments", std::move(segments)},
            {"audio_damage",
             {{"damaged", damage.damaged()},
              {"damaged_packets", damage.damaged_packets},
              {"silence_stretches", damage.silence_stretches},
              {"silence_s", damage.inserted_silence_s()},
              {"first_silence_s", damage.first_silence_s},
              {"non_finite_samples", damage.non_finite_samples},
              {"first_non_finite_s", damage.first_non_finite_s},
              {"ignored_timestamp_jumps", damage.ignored_timestamp_jumps},
              {"container_duration_s", damage.container_duration_s},
              {"read_stopped_s", damage.read_stopped_s},
              {"read_stop_reason", damage.read_stop_reason}}}};
        if (args.timing) {
            const RunTiming run = run_timing(model->load_seconds(), stream->timings(), seconds_since(start));
            const olvadin::speech::ComputeForms forms = model->compute_forms();
            out["timing"] = run.json;
            out["isa"] = {{"instruction_set", forms.isa},
                          {"linear", forms.linear},
                          {"attention", forms.attention},
                          {"audio_kv", forms.audio_kv},
                          {"cache", forms.cache}};
            out["threads"] = {{"encoder", forms.threads}, {"decoder", forms.decoder_threads}};
            std::cerr << run.line << "\n"
                      << "isa: " << forms.isa << "; linear " << forms.linear << ", attention " << forms.attention
                      << ", audio keys/values " << forms.audio_kv << ", cache " << forms.cache << "; threads "
                      << forms.threads << " (decoder " << forms.decoder_threads << ")\n";
        }
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
