// olvadin_bench_soak: one long recording through the whole engine, watching memory.
//
// Builds a recording of the requested length (one hour by default) from the shared fixtures
// (speech, silence, noise, over and over) in a temporary folder, transcribes it with the
// voice filter on, and prints the resident memory at every tenth window. Memory must stay
// flat once the first windows have run: the program says whether resident memory from window
// 10 to the last stayed within the bound of its value at window 10, and exits with 3 when it
// did not.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "speech/audio/decode.h"
#include "speech/engine/engine.h"
#include "testkit/ggml_writer.h"

namespace {

using namespace olvadin::speech;
using namespace olvadin::bench;

constexpr const char* kUsage = R"(usage: olvadin_bench_soak [options]

  --minutes N           length of the generated recording (default: 60)
  --size NAME           dimensions of the random-weight model: tiny, base, small, medium
                        (default: tiny, so that an hour finishes in reasonable time)
  --model PATH          use this model file instead of writing a random-weight one
  --compute-type TYPE   int8 or float32 (default: int8)
  --beam N              beam width (default: 5)
  --every N             print memory every N windows (default: 10)
  --max-growth-mib N    allowed change of resident memory, up or down, from window 10 to
                        any later mark (default: 16)
)";

struct Options {
    int minutes = 60;
    std::string size = "tiny";
    std::filesystem::path model;
    std::string compute_type = "int8";
    int beam = 5;
    int every = 10;
    double max_growth_mib = 16;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--minutes") o.minutes = positive(arg, value);
        else if (arg == "--size") o.size = value;
        else if (arg == "--model") o.model = value;
        else if (arg == "--compute-type") o.compute_type = value;
        else if (arg == "--beam") o.beam = positive(arg, value);
        else if (arg == "--every") o.every = positive(arg, value);
        else if (arg == "--max-growth-mib") o.max_growth_mib = positive(arg, value);
        else throw std::invalid_argument("unknown option " + arg);
    }
    if (o.model.empty() && !whisper_preset(o.size))
        throw std::invalid_argument("unknown size \"" + o.size + "\"");
    return o;
}

// The recording: a cycle of speech with pauses, silence, the two-voice meeting, noise and a
// stretch of silence long enough to leave whole windows empty, repeated to the length asked.
std::vector<float> soak_audio(const std::filesystem::path& fixtures, int minutes) {
    const std::vector<float> speech = decode_audio(fixtures / "whisper/speech-40s.wav");
    const std::vector<float> meeting = decode_audio(fixtures / "audio/meeting-ja.wav");
    const std::vector<float> silence = decode_audio(fixtures / "audio/silence-10s.wav");
    const std::vector<float> noise = decode_audio(fixtures / "audio/noise-10s.wav");
    const std::vector<const std::vector<float>*> cycle = {&speech, &silence, &meeting, &noise,
                                                          &silence, &silence, &silence};
    const size_t total = static_cast<size_t>(minutes) * 60 * kSampleRate;
    std::vector<float> out;
    out.reserve(total);
    for (size_t i = 0; out.size() < total; ++i) {
        const std::vector<float>& piece = *cycle[i % cycle.size()];
        out.insert(out.end(), piece.begin(),
                   piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), total - out.size())));
    }
    return out;
}

struct Mark {
    int window;
    double audio_s;   // end of the latest segment on the recording's timeline
    double rss_mib;
    double peak_mib;
    double elapsed_s;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_soak: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    try {
        const std::filesystem::path fixtures = std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures";
        const TempDir dir("olvadin-bench-soak");

        std::filesystem::path model = o.model;
        if (model.empty()) {
            model = dir.path() / ("random-" + o.size + "-f16.bin");
            RandomModelOptions options;
            options.hparams = *whisper_preset(o.size);
            options.seed = 1;
            write_random_model(model, options);
        }
        const std::filesystem::path wav = dir.path() / ("soak-" + std::to_string(o.minutes) + "min.wav");
        write_wav16k(wav, soak_audio(fixtures, o.minutes));

        std::printf("soak: %d min recording, model %s, %s, beam %d\n", o.minutes,
                    o.model.empty() ? (o.size + " (random weights)").c_str() : model.string().c_str(),
                    o.compute_type.c_str(), o.beam);
        const auto start = Clock::now();
        const auto engine = WhisperModel::load(model.string(), "cpu", o.compute_type);
        std::printf("after load: RSS %.0f MiB\n", current_rss_mib());

        TranscribeOptions options;
        options.beam_size = o.beam;
        options.vad_model_path = (fixtures / "engine-facts/silero_vad_v6.2.1.jit").string();
        const auto stream = engine->transcribe(wav.string(), options);
        std::printf("after decoding and the voice filter: RSS %.0f MiB\n", current_rss_mib());
        std::printf("%8s %10s %10s %10s %10s\n", "window", "audio s", "RSS MiB", "peak MiB", "elapsed s");
        std::fflush(stdout);

        std::vector<Mark> marks;
        auto mark = [&](double audio_s) {
            marks.push_back({stream->timings().windows, audio_s, current_rss_mib(), peak_rss_mib(),
                             seconds_since(start)});
            const Mark& m = marks.back();
            std::printf("%8d %10.1f %10.0f %10.0f %10.1f\n", m.window, m.audio_s, m.rss_mib, m.peak_mib,
                        m.elapsed_s);
            std::fflush(stdout);
        };
        // Windows are decoded as segments are asked for, so a mark falls on the first segment
        // read after its window.
        int next_mark = o.every;
        int segments = 0;
        double last_end_s = 0;
        while (const auto segment = stream->next()) {
            ++segments;
            last_end_s = segment->end_s;
            if (stream->timings().windows >= next_mark) {
                mark(last_end_s);
                while (next_mark <= stream->timings().windows) next_mark += o.every;
            }
        }
        if (marks.empty() || marks.back().window != stream->timings().windows) mark(last_end_s);

        const Timings& t = stream->timings();
        const double elapsed = seconds_since(start);
        std::printf("\n%d windows, %d segments in %.1f s (%.1fx real time); audio %.1f s, filter %.1f s, "
                    "encoder %.1f s, decoder %.1f s\n",
                    t.windows, segments, elapsed, o.minutes * 60.0 / elapsed, t.decode_audio_s, t.vad_s,
                    t.encoder_s, t.decoder_s);
        std::printf("peak RSS %.0f MiB\n", peak_rss_mib());

        // The first windows settle the allocator and the kernels' caches; from window 10 on
        // resident memory should not move.
        const auto base = std::find_if(marks.begin(), marks.end(), [](const Mark& m) { return m.window >= 10; });
        if (base == marks.end() || base->window == marks.back().window) {
            std::printf("memory: too few windows to judge growth (need more than 10)\n");
            return 0;
        }
        const Mark& last = marks.back();
        const double growth = last.rss_mib - base->rss_mib;
        const double per_window = growth / (last.window - base->window);
        double low = base->rss_mib, high = base->rss_mib;
        for (auto m = base; m != marks.end(); ++m) low = std::min(low, m->rss_mib), high = std::max(high, m->rss_mib);
        const bool flat = high - base->rss_mib <= o.max_growth_mib && base->rss_mib - low <= o.max_growth_mib;
        std::printf("memory: %+.0f MiB from window %d to %d (%+.1f MiB per window), %.0f .. %.0f MiB on the way; "
                    "bound ±%.0f MiB: %s\n",
                    growth, base->window, last.window, per_window, low, high, o.max_growth_mib,
                    flat ? "flat" : "MOVES");
        // A cache that fills up and stops shows as growth early and none late.
        const Mark& middle = *std::find_if(base, marks.end(), [&](const Mark& m) {
            return m.window >= (base->window + last.window) / 2;
        });
        if (middle.window < last.window)
            std::printf("        %+.0f MiB over the second half (window %d to %d)\n", last.rss_mib - middle.rss_mib,
                        middle.window, last.window);
        return flat ? 0 : 3;
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_soak: " << e.what() << "\n";
        return 1;
    }
}
