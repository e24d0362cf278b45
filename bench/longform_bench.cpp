// Long-form run with the voice filter over a mostly silent recording: 20 s of speech then
// silence up to 10 minutes, against the 20 s of speech alone. The filter should keep the long
// run close to the short one in time, and memory should not grow with the silence.
//
// Usage: olvadin_bench_longform [model-file] (default: the micro test model, float32).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/audio/decode.h"
#include "speech/engine/engine.h"

namespace {

using namespace olvadin::speech;

void put_u32(std::ofstream& out, uint32_t v) {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                       char((v >> 24) & 0xff)};
    out.write(b, 4);
}
void put_u16(std::ofstream& out, uint16_t v) {
    const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
    out.write(b, 2);
}

// 16 kHz mono 16-bit WAV of `speech` followed by zeros up to total_samples.
void write_wav(const std::filesystem::path& path, const std::vector<float>& speech,
               size_t total_samples) {
    std::ofstream out(path, std::ios::binary);
    const auto data_bytes = static_cast<uint32_t>(total_samples * 2);
    out.write("RIFF", 4);
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kSampleRate);
    put_u32(out, kSampleRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (size_t i = 0; i < total_samples; ++i) {
        float x = i < speech.size() ? speech[i] * 32768.0f : 0.0f;
        x = std::min(32767.0f, std::max(-32768.0f, x));
        put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(x)));
    }
}

struct RunResult {
    double seconds = 0;
    int segments = 0;
    int windows = 0;
    Timings timings;
};

RunResult run(WhisperModel& model, const std::filesystem::path& audio,
              const TranscribeOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = model.transcribe(audio.string(), options);
    RunResult r;
    while (stream->next()) ++r.segments;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.timings = stream->timings();
    r.windows = r.timings.windows;
    return r;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::filesystem::path fixtures = std::filesystem::path(OLVADIN_SHARED_DIR) / "fixtures";
    const std::string model_path =
        argc > 1 ? argv[1] : (fixtures / "whisper/micro-f16.bin").string();

    auto model = WhisperModel::load(model_path, "cpu", "float32");
    std::vector<float> speech = decode_audio(fixtures / "audio/meeting-ja.wav");
    speech.resize(std::min<size_t>(speech.size(), 20 * kSampleRate));

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("olvadin-bench-longform-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto short_wav = dir / "speech-20s.wav";
    const auto long_wav = dir / "speech-20s-then-silence-600s.wav";
    write_wav(short_wav, speech, speech.size());
    write_wav(long_wav, speech, 600 * kSampleRate);

    TranscribeOptions options;
    options.vad_model_path = (fixtures / "engine-facts/silero_vad_v6.2.1.jit").string();

    run(*model, short_wav, options);  // warm-up: first use loads the voice filter
    const long rss_before = peak_rss_kib();
    // Best of three: the machine is shared, so single runs are noisy.
    auto best_of = [&](const std::filesystem::path& wav) {
        RunResult best = run(*model, wav, options);
        for (int i = 0; i < 2; ++i) {
            const RunResult r = run(*model, wav, options);
            if (r.seconds < best.seconds) best = r;
        }
        return best;
    };
    const RunResult s = best_of(short_wav);
    const long rss_short = peak_rss_kib();
    const RunResult l = best_of(long_wav);
    const long rss_long = peak_rss_kib();
    std::filesystem::remove_all(dir);

    std::printf("20 s speech:                %.3f s, %d segments, %d windows\n", s.seconds,
                s.segments, s.windows);
    std::printf("20 s speech + silence (10 min): %.3f s, %d segments, %d windows\n", l.seconds,
                l.segments, l.windows);
    for (const RunResult* r : {&s, &l})
        std::printf("  audio %.3f s, filter %.3f s, encoder %.3f s, decoder %.3f s\n",
                    r->timings.decode_audio_s, r->timings.vad_s, r->timings.encoder_s,
                    r->timings.decoder_s);
    std::printf("ratio long / short:         %.2f\n", l.seconds / s.seconds);
    std::printf("peak RSS: after warm-up %ld KiB, after short %ld KiB, after long %ld KiB\n",
                rss_before, rss_short, rss_long);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "olvadin_bench_longform: %s\n", e.what());
    return 1;
}
