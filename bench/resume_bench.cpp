// olvadin_bench_resume: what the journal of a run costs, and what it saves.
//
// 1. The journal's cost to an uninterrupted run: the same recording through the engine with
//    and without a journal, in alternating order, with the command line's settings; beside the
//    wall times, the journal's own work replayed on its own (opening it with the key, the
//    header and the sweep, one synced record per window, removing it), which the noise of a
//    shared machine does not blur.
// 2. A run of olvadin-cli killed at about 80 % of its windows (the test hook
//    OLVADIN_TEST_KILL_JOURNAL) and started again, against an uninterrupted olvadin-cli run:
//    the time of the second run as a share of the uninterrupted one, and whether standard
//    output and both minutes files are the same bytes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "speech/audio/decode.h"
#include "speech/engine/engine.h"
#include "speech/run/journal.h"
#include "testkit/ggml_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace olvadin::speech;
using namespace olvadin::bench;

constexpr const char* kUsage = R"(usage: olvadin_bench_resume [options]

  --minutes N     length of the generated recording (default: 10)
  --size NAME     dimensions of the random-weight model: tiny, base, small, medium
                  (default: tiny)
  --reps N        runs with and without the journal, each (default: 3)
  --kill-at N     percent of the windows after which the command line is killed (default: 80)
)";

struct Options {
    int minutes = 10;
    std::string size = "tiny";
    int reps = 3;
    int kill_at = 80;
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
        else if (arg == "--reps") o.reps = positive(arg, value);
        else if (arg == "--kill-at") o.kill_at = std::min(99, positive(arg, value));
        else throw std::invalid_argument("unknown option " + arg);
    }
    if (!whisper_preset(o.size)) throw std::invalid_argument("unknown size \"" + o.size + "\"");
    return o;
}

// Speech with pauses, the two-voice meeting and a little silence, over and over.
std::vector<float> recording(const fs::path& fixtures, int minutes) {
    const std::vector<float> speech = decode_audio(fixtures / "whisper/speech-40s.wav");
    const std::vector<float> meeting = decode_audio(fixtures / "audio/meeting-ja.wav");
    const std::vector<float> silence = decode_audio(fixtures / "audio/silence-10s.wav");
    const std::vector<const std::vector<float>*> cycle = {&speech, &meeting, &silence};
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

// The command line's settings (the Transcriber's): int8 on the CPU, beam 5, word timestamps,
// the voice filter shipped with the program, fallback and conditioning on.
TranscribeOptions cli_options() {
    TranscribeOptions o;
    o.language = "ja";
    o.beam_size = 5;
    o.word_timestamps = true;
    o.vad_filter = true;
    return o;
}

struct EngineRun {
    double wall_s = 0;
    int windows = 0;
};

EngineRun engine_run(WhisperModel& model, const fs::path& audio, const TranscribeOptions& o,
                     bool forget = true) {
    const auto start = Clock::now();
    auto stream = model.transcribe(audio.string(), o);
    while (stream->next()) {
    }
    if (forget) stream->forget_journal();
    if (!stream->info().journal.problems.empty())
        throw std::runtime_error("journal: " + stream->info().journal.problems[0]);
    return {seconds_since(start), stream->timings().windows};
}

struct CliRun {
    double wall_s = 0;
    int status = -1;  // exit status; -signal when a signal ended it
    std::string out, md, txt;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// olvadin-cli on `audio` in a fresh working folder `cwd`, with the cache folder `cache`.
CliRun cli_run(const fs::path& audio, const fs::path& cache, const fs::path& cwd,
               const std::string& kill_at) {
    fs::create_directories(cwd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("XDG_CACHE_HOME=", 0) != 0 && entry.rfind("OLVADIN_TEST_KILL_JOURNAL=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("XDG_CACHE_HOME=" + cache.string());
    if (!kill_at.empty()) env.push_back("OLVADIN_TEST_KILL_JOURNAL=" + kill_at);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = OLVADIN_CLI, audio_arg = audio.string(), dir = cwd.string();
    const std::string out_path = (cwd / "stdout").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(audio_arg.c_str()), nullptr};

    CliRun r;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        if (::chdir(dir.c_str()) != 0 || out < 0 || null < 0 || ::dup2(out, 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int raw = 0;
    if (::waitpid(pid, &raw, 0) != pid) throw std::runtime_error("waitpid failed");
    r.wall_s = seconds_since(start);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    r.out = slurp(cwd / "stdout");
    const std::string stem = audio.stem().string();
    r.md = slurp(cwd / (stem + "_議事録.md"));
    r.txt = slurp(cwd / (stem + "_議事録.txt"));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_resume: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    try {
        const fs::path fixtures = fs::path(OLVADIN_SHARED_DIR) / "fixtures";
        const TempDir dir("olvadin-bench-resume");
        const fs::path cache = dir.path() / "cache";
        const fs::path models = cache / "olvadin" / "models";
        const fs::path journal = cache / "olvadin" / "journal";
        fs::create_directories(models);
        // Everything the engine keeps goes into the temporary cache, never the user's.
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

        RandomModelOptions model_options;
        model_options.hparams = *whisper_preset(o.size);
        model_options.seed = 1;
        const fs::path model_file = models / "ggml-small.bin";  // the command line's model
        write_random_model(model_file, model_options);
        const fs::path audio = dir.path() / "meeting.wav";
        write_wav16k(audio, recording(fixtures, o.minutes));
        std::printf("resume: %d min recording, %s dimensions (random weights), int8, beam 5, words, "
                    "voice filter\n", o.minutes, o.size.c_str());

        // ---- 1. the journal's cost to an uninterrupted run --------------------------------
        const auto engine = WhisperModel::load(model_file.string(), "cpu", "int8");
        TranscribeOptions plain = cli_options();
        TranscribeOptions journaled = cli_options();
        journaled.journal_folder = journal;

        // The model's checksum, computed once per model file and kept beside the journals.
        JournalSetup setup;
        setup.folder = journal;
        setup.audio_file = audio;
        setup.model_file = model_file;
        setup.options = journaled;
        setup.forms = engine->compute_forms();
        setup.n_vocab = model_options.hparams.n_vocab;
        fs::create_directories(journal);
        auto start = Clock::now();
        (void)journal_detail::key_text(setup);
        const double first_key_s = seconds_since(start);
        start = Clock::now();
        (void)journal_detail::key_text(setup);
        const double key_s = seconds_since(start);

        std::vector<double> without, with;
        int windows = 0;
        for (int r = 0; r < o.reps; ++r) {
            // ABBA order, so a machine that slows down or speeds up favours neither side.
            const bool journal_first = r % 2 == 1;
            for (int k = 0; k < 2; ++k) {
                const bool use = (k == 0) == journal_first;
                const EngineRun run = engine_run(*engine, audio, use ? journaled : plain);
                (use ? with : without).push_back(run.wall_s);
                windows = run.windows;
                std::printf("  engine run %d %-15s %7.2f s, %d windows\n", r + 1,
                            use ? "with journal" : "without journal", run.wall_s, run.windows);
                std::fflush(stdout);
            }
        }

        // The journal's own work, replayed from a real run's journal.
        engine_run(*engine, audio, journaled, false);
        fs::path written;
        for (const auto& entry : fs::directory_iterator(journal))
            if (entry.path().extension() == ".journal") written = entry.path();
        const std::string bytes = slurp(written);
        journal_detail::KeyDigest key{};
        std::copy_n(bytes.begin() + 12 + 8 + 1, key.size(), key.begin());
        const journal_detail::ReadBack back = journal_detail::read_journal(bytes, key, model_options.hparams.n_vocab);
        fs::remove(written);
        start = Clock::now();
        RunJournal::Opening opening = RunJournal::open(setup);
        const double open_s = seconds_since(start);
        if (!opening.journal) throw std::runtime_error("no journal in the replay");
        start = Clock::now();
        for (const JournalWindow& w : back.windows) opening.journal->append(w);
        const double append_s = seconds_since(start);
        start = Clock::now();
        opening.journal->remove();
        const double remove_s = seconds_since(start);
        const double journal_work_s = open_s + append_s + remove_s;

        const double median_without = median(without), median_with = median(with);
        std::printf("\njournal cost on an uninterrupted run (%d windows, median of %d):\n", windows, o.reps);
        std::printf("  wall: without %.2f s, with %.2f s (%+.2f %%; the machine's noise is of this order)\n",
                    median_without, median_with, 100.0 * (median_with - median_without) / median_without);
        std::printf("  the journal's own work: %.1f ms = %.3f %% of the run without it (open %.1f ms, "
                    "%zu synced records %.1f ms, %.2f ms each, %zu bytes; remove %.2f ms)\n",
                    journal_work_s * 1e3, 100.0 * journal_work_s / median_without, open_s * 1e3,
                    back.windows.size(), append_s * 1e3,
                    back.windows.empty() ? 0.0 : append_s * 1e3 / double(back.windows.size()), bytes.size(),
                    remove_s * 1e3);
        std::printf("  the key: %.1f ms once per model file (its SHA-256), %.2f ms after\n", first_key_s * 1e3,
                    key_s * 1e3);
        std::fflush(stdout);

        // ---- 2. killed at about 80 % and started again -------------------------------------
        const int kill_after = std::max(1, static_cast<int>(std::lround(windows * o.kill_at / 100.0)));
        const CliRun full = cli_run(audio, cache, dir.path() / "full", {});
        if (full.status != 0) throw std::runtime_error("the uninterrupted olvadin-cli run failed");
        const CliRun killed = cli_run(audio, cache, dir.path() / "killed", "after:" + std::to_string(kill_after));
        if (killed.status != -9) throw std::runtime_error("the olvadin-cli run was not killed");
        const CliRun resumed = cli_run(audio, cache, dir.path() / "resumed", {});
        if (resumed.status != 0) throw std::runtime_error("the resumed olvadin-cli run failed");
        const bool same = resumed.out == full.out && resumed.md == full.md && resumed.txt == full.txt &&
                          !full.txt.empty();
        std::printf("\nolvadin-cli killed after window %d of %d and started again:\n", kill_after, windows);
        std::printf("  uninterrupted %.2f s; killed run %.2f s; resumed run %.2f s = %.1f %% of the uninterrupted one\n",
                    full.wall_s, killed.wall_s, resumed.wall_s, 100.0 * resumed.wall_s / full.wall_s);
        std::printf("  standard output, .md and .txt: %s\n", same ? "identical" : "DIFFERENT");
        return same ? 0 : 3;
    } catch (const std::exception& e) {
        std::cerr << "olvadin_bench_resume: " << e.what() << "\n";
        return 1;
    }
}
