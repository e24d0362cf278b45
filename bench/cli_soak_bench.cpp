// olvadin_bench_cli_soak: the command-line program on a long recording, watching its memory.
//
// Makes a recording of the requested length (three hours by default) from the shared fixtures
// (speech, silence, the two-voice meeting, noise, long silence, over and over) and writes it as
// m4a (AAC) with FFmpeg's libraries. Then runs olvadin-cli, the real program as a user starts
// it, with a model placed as ggml-small.bin in a cache folder of its own: first on the 45 s
// meeting fixture, then on the long recording. The program's resident memory is read from
// /proc every second, and its transcription progress from the line it draws on a terminal
// (standard error is a pseudo-terminal here). Prints the curve, each run's peak and wall time,
// and whether the long run's peak stayed within the bound above the short one's; exits with 3
// when it did not.
//
// Several --cli options run each program in turn (A B A B ...), so that two builds can be
// compared back to back on a machine whose speed drifts.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "bench_support.h"
#include "speech/audio/decode.h"

namespace {

namespace fs = std::filesystem;
using namespace olvadin::bench;

constexpr const char* kUsage = R"(usage: olvadin_bench_cli_soak [options]

  --minutes N           length of the generated recording (default: 180)
  --cli PATH            olvadin-cli to run (default: the one built beside this benchmark);
                        give it several times to run the programs in turn
  --runs N              long runs of each program (default: 1)
  --model PATH          model placed as ggml-small.bin (default: the micro model fixture)
  --work-dir DIR        keep the recording and the cache folder here and reuse them on the
                        next call (default: a temporary folder, removed afterwards)
  --every N             print one row of the curve every N seconds (default: 60)
  --max-above-mib N     allowed peak of the long run above the 45 s run's (default: 32)
  --skip-short          leave out the 45 s run (no bound is then checked)
)";

struct Options {
    int minutes = 180;
    std::vector<fs::path> clis;
    int runs = 1;
    fs::path model;
    fs::path work_dir;
    int every_s = 60;
    double max_above_mib = 32;
    bool skip_short = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (arg == "--skip-short") {
            o.skip_short = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--minutes") o.minutes = positive(arg, value);
        else if (arg == "--cli") o.clis.push_back(fs::absolute(value));  // the runs start in another folder
        else if (arg == "--runs") o.runs = positive(arg, value);
        else if (arg == "--model") o.model = value;
        else if (arg == "--work-dir") o.work_dir = value;
        else if (arg == "--every") o.every_s = positive(arg, value);
        else if (arg == "--max-above-mib") o.max_above_mib = positive(arg, value);
        else throw std::invalid_argument("unknown option " + arg);
    }
    if (o.clis.empty()) o.clis.push_back(OLVADIN_CLI);
    return o;
}

// ---- the recording ----------------------------------------------------------------------

template <typename T, void (*Free)(T**)>
struct AvFree {
    void operator()(T* p) const { Free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, AvFree<AVCodecContext, avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, AvFree<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, AvFree<AVPacket, av_packet_free>>;

void check(int r, const char* what) {
    if (r >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

// 16 kHz mono AAC in an m4a container, fed piece by piece, so that hours of audio never sit in
// memory at once.
class M4aWriter {
public:
    explicit M4aWriter(const fs::path& path) {
        check(avformat_alloc_output_context2(&format_, nullptr, "ipod", path.c_str()), "m4a muxer");
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) throw std::runtime_error("this FFmpeg has no AAC encoder");
        codec_.reset(avcodec_alloc_context3(codec));
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = olvadin::speech::kSampleRate;
        codec_->bit_rate = 32000;
        av_channel_layout_default(&codec_->ch_layout, 1);
        codec_->time_base = {1, olvadin::speech::kSampleRate};
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(codec_.get(), codec, nullptr), "AAC encoder");
        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_) throw std::bad_alloc();
        stream_->time_base = codec_->time_base;
        check(avcodec_parameters_from_context(stream_->codecpar, codec_.get()), "stream parameters");
        check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the output");
        check(avformat_write_header(format_, nullptr), "m4a header");
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }
    ~M4aWriter() {
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
    }
    M4aWriter(const M4aWriter&) = delete;
    M4aWriter& operator=(const M4aWriter&) = delete;

    void write(const float* samples, size_t n) {
        pending_.insert(pending_.end(), samples, samples + n);
        const auto frame = static_cast<size_t>(codec_->frame_size);
        size_t at = 0;
        for (; pending_.size() - at >= frame; at += frame) encode(pending_.data() + at, frame);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void finish() {
        if (!pending_.empty()) encode(pending_.data(), pending_.size());
        pending_.clear();
        send(nullptr);
        check(av_write_trailer(format_), "m4a trailer");
    }

private:
    void encode(const float* samples, size_t n) {
        frame_->nb_samples = static_cast<int>(n);
        frame_->format = codec_->sample_fmt;
        frame_->sample_rate = codec_->sample_rate;
        check(av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout), "channel layout");
        check(av_frame_get_buffer(frame_.get(), 0), "frame buffer");
        std::memcpy(frame_->data[0], samples, n * sizeof(float));
        frame_->pts = next_pts_;
        next_pts_ += static_cast<int64_t>(n);
        send(frame_.get());
        av_frame_unref(frame_.get());
    }

    void send(const AVFrame* frame) {
        check(avcodec_send_frame(codec_.get(), frame), "AAC encoding");
        for (;;) {
            const int r = avcodec_receive_packet(codec_.get(), packet_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check(r, "AAC encoding");
            av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            check(av_interleaved_write_frame(format_, packet_.get()), "writing m4a");
        }
    }

    AVFormatContext* format_ = nullptr;
    CodecPtr codec_;
    AVStream* stream_ = nullptr;
    FramePtr frame_;
    PacketPtr packet_;
    std::vector<float> pending_;
    int64_t next_pts_ = 0;
};

// The same cycle as olvadin_bench_soak: speech with pauses, silence, the meeting, noise, and
// 30 s of silence (whole windows with nothing to say), until the length asked for.
void write_recording(const fs::path& fixtures, int minutes, const fs::path& path) {
    using olvadin::speech::decode_audio;
    const std::vector<float> speech = decode_audio(fixtures / "whisper/speech-40s.wav");
    const std::vector<float> meeting = decode_audio(fixtures / "audio/meeting-ja.wav");
    const std::vector<float> silence = decode_audio(fixtures / "audio/silence-10s.wav");
    const std::vector<float> noise = decode_audio(fixtures / "audio/noise-10s.wav");
    const std::vector<const std::vector<float>*> cycle = {&speech, &silence, &meeting, &noise,
                                                          &silence, &silence, &silence};
    const fs::path part = path.string() + ".part";
    {
        M4aWriter out(part);
        const size_t total = static_cast<size_t>(minutes) * 60 * olvadin::speech::kSampleRate;
        for (size_t i = 0, written = 0; written < total; ++i) {
            const std::vector<float>& piece = *cycle[i % cycle.size()];
            const size_t n = std::min(piece.size(), total - written);
            out.write(piece.data(), n);
            written += n;
        }
        out.finish();
    }
    fs::rename(part, path);
}

// ---- one run of the program -------------------------------------------------------------

struct Sample {
    double elapsed_s;
    double audio_s;  // transcription progress the program showed last, -1 before any
    double rss_mib;
};

struct Run {
    std::string cli, audio;
    int status = -1;  // exit status, or -(signal) when a signal ended it
    double wall_s = 0;
    double peak_mib = 0;  // the highest of the program's own high-water marks and its rusage
    double cpu_s = 0;
    std::vector<Sample> samples;
};

// "VmRSS:" and "VmHWM:" of a process, in MiB; false when it is gone.
bool read_memory(pid_t pid, double& rss_mib, double& hwm_mib) {
    uint64_t rss = 0, hwm = 0;
    if (!olvadin::platform::memory_of(static_cast<uint64_t>(pid), rss, hwm)) return false;
    rss_mib = double(rss) / (1024.0 * 1024.0);
    hwm_mib = double(hwm) / (1024.0 * 1024.0);
    return true;
}

// The audio time of the latest "文字起こし中: H:MM:SS" the program drew, or -1.
double latest_progress(const std::string& terminal) {
    const std::string mark = "文字起こし中: ";
    const size_t at = terminal.rfind(mark);
    if (at == std::string::npos) return -1;
    int h = 0, m = 0, s = 0;
    if (std::sscanf(terminal.c_str() + at + mark.size(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
    return h * 3600.0 + m * 60.0 + s;
}

Run run_cli(const fs::path& cli, const fs::path& audio, const fs::path& cache, const fs::path& cwd) {
    Run run;
    run.cli = cli.string();
    run.audio = audio.filename().string();
    fs::create_directories(cwd);
    const std::string cache_env = "XDG_CACHE_HOME=" + cache.string();
    const auto start = Clock::now();
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid == 0) {
        // Standard error stays the terminal, so the program draws its progress line there.
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        putenv(const_cast<char*>(cache_env.c_str()));
        execl(cli.c_str(), cli.c_str(), audio.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    std::string terminal;
    double peak_mib = 0;
    double next_sample_s = 0;
    int status = 0;
    rusage usage{};
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                terminal.append(buf, static_cast<size_t>(n));
                // Only the latest progress matters; keep the tail.
                if (terminal.size() > 8192) terminal.erase(0, terminal.size() - 4096);
            }
        }
        double rss = 0, hwm = 0;
        const bool alive = read_memory(pid, rss, hwm);
        if (alive) peak_mib = std::max(peak_mib, hwm);
        const double now = seconds_since(start);
        if (alive && rss > 0 && now >= next_sample_s) {
            run.samples.push_back({now, latest_progress(terminal), rss});
            next_sample_s += 1.0;
        }
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    close(master);
    run.wall_s = seconds_since(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
    // ru_maxrss also covers the forked copy of this benchmark before exec, which is far
    // smaller than the program; both readings are kept and the larger taken.
    run.peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
    run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

void print_curve(const Run& run, int every_s) {
    std::printf("%10s %12s %10s\n", "elapsed s", "audio done", "RSS MiB");
    double next = 0;
    for (size_t i = 0; i < run.samples.size(); ++i) {
        const Sample& s = run.samples[i];
        if (s.elapsed_s + 1e-9 < next && i + 1 != run.samples.size()) continue;
        next = s.elapsed_s + every_s - 0.5;
        char audio[32] = "-";
        if (s.audio_s >= 0)
            std::snprintf(audio, sizeof audio, "%d:%02d:%02d", static_cast<int>(s.audio_s) / 3600,
                          static_cast<int>(s.audio_s) / 60 % 60, static_cast<int>(s.audio_s) % 60);
        std::printf("%10.0f %12s %10.0f\n", s.elapsed_s, audio, s.rss_mib);
    }
}

// Resident memory once transcription has shown progress past its first ten windows (300 s of
// audio), against the end: the lowest and highest sample of that stretch.
void print_flatness(const Run& run) {
    double low = 1e30, high = 0;
    for (const Sample& s : run.samples)
        if (s.audio_s >= 300) low = std::min(low, s.rss_mib), high = std::max(high, s.rss_mib);
    if (high == 0) return;
    std::printf("RSS from 0:05:00 of audio on: %.0f .. %.0f MiB (spread %.0f MiB)\n", low, high, high - low);
}

void print_run(const Run& run) {
    char ended[64];
    if (run.status >= 0)
        std::snprintf(ended, sizeof ended, "exit %d", run.status);
    else
        std::snprintf(ended, sizeof ended, "ended by signal %d (%s)", -run.status, strsignal(-run.status));
    // Where the highest sample fell: what the program was doing when memory peaked.
    const auto top = std::max_element(run.samples.begin(), run.samples.end(),
                                      [](const Sample& a, const Sample& b) { return a.rss_mib < b.rss_mib; });
    std::printf("%s on %s: %s, wall %.1f s, CPU %.1f s, peak RSS %.0f MiB", run.cli.c_str(), run.audio.c_str(), ended,
                run.wall_s, run.cpu_s, run.peak_mib);
    if (top != run.samples.end())
        std::printf(" (highest sample %.0f MiB at %.0f s, audio done %.0f s)", top->rss_mib, top->elapsed_s,
                    top->audio_s);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_cli_soak: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    try {
        const fs::path fixtures = fs::path(OLVADIN_SHARED_DIR) / "fixtures";
        std::optional<TempDir> temp;
        fs::path work = o.work_dir;
        if (work.empty()) {
            temp.emplace("olvadin-bench-cli-soak");
            work = temp->path();
        }
        fs::create_directories(work);

        // The model where the program looks for it; the voice filter is the build tree's.
        const fs::path cache = work / "cache";
        const fs::path models = cache / "olvadin" / "models";
        fs::create_directories(models);
        const fs::path model = o.model.empty() ? fixtures / "whisper/micro-f16.bin" : o.model;
        fs::copy_file(model, models / "ggml-small.bin", fs::copy_options::overwrite_existing);

        const fs::path recording = work / ("soak-" + std::to_string(o.minutes) + "min.m4a");
        if (!fs::exists(recording)) {
            const auto start = Clock::now();
            write_recording(fixtures, o.minutes, recording);
            std::printf("wrote %s (%.1f MiB) in %.1f s\n", recording.string().c_str(),
                        static_cast<double>(fs::file_size(recording)) / (1024.0 * 1024.0), seconds_since(start));
        }
        std::printf("model %s as ggml-small.bin; this benchmark's own RSS %.0f MiB\n", model.string().c_str(),
                    current_rss_mib());
        std::fflush(stdout);

        const fs::path cwd = work / "cwd";
        int status = 0;
        for (int r = 0; r < o.runs; ++r) {
            for (const fs::path& cli : o.clis) {
                std::optional<Run> short_run;
                if (!o.skip_short) {
                    short_run = run_cli(cli, fixtures / "audio/meeting-ja.wav", cache, cwd);
                    print_run(*short_run);
                }
                const Run long_run = run_cli(cli, recording, cache, cwd);
                print_curve(long_run, o.every_s);
                print_flatness(long_run);
                print_run(long_run);
                if (long_run.status != 0 || (short_run && short_run->status != 0)) status = 1;
                if (short_run) {
                    const double above = long_run.peak_mib - short_run->peak_mib;
                    const bool within = above <= o.max_above_mib;
                    std::printf("peak of %d min against 45 s: %+.0f MiB; bound %+.0f MiB: %s\n\n", o.minutes,
                                above, o.max_above_mib, within ? "within" : "ABOVE");
                    if (!within && status == 0) status = 3;
                }
                std::fflush(stdout);
            }
        }
        return status;
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_cli_soak: " << e.what() << "\n";
        return 1;
    }
}
