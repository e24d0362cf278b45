#include "core/cli.h"
#include "speech/text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_speech.h"
#include "fixtures.h"
#include "loopback_http_server.h"
#include "platform/digest.h"
#include "platform/process.h"

namespace olvadin::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeModel;
using testing::FakeRun;
using testing::engine_segment;
using testing::sorted_file_names;
using testing::native_lines;
using testing::read_file;

// Runs the tool in a scratch working directory with a scripted engine.
struct CliRun {
    explicit CliRun(std::function<FakeRun(const std::string&)> script) {
        access.cuda_available = [] { return false; };
        access.load_model = [this, script](const std::string& size, const std::string& device,
                                           const std::string& type, int threads) {
            loaded = {size, device, type};
            loaded_threads = threads;
            auto model = std::make_unique<FakeModel>();
            model->script = [this, script](const std::string& path, const speech::TranscribeOptions&) {
                transcribed = path;
                return script(path);
            };
            return model;
        };
    }
    int run(std::vector<const char*> args) {
        const fs::path before = fs::current_path();
        fs::current_path(cwd.path());
        const int status = run_cli(static_cast<int>(args.size()), args.data(), out, err, access);
        fs::current_path(before);
        return status;
    }
    std::vector<std::string> files() const { return sorted_file_names(cwd.path()); }
    testing::ScratchDir cwd;
    EngineAccess access;
    std::vector<std::string> loaded;
    int loaded_threads = -1;
    std::string transcribed;
    std::ostringstream out, err;
};

FakeRun two_segments(const std::string&) {
    FakeRun run;
    run.segments = {engine_segment(0.0, 3.0, "おはようございます。"),
                    engine_segment(7.4, 9.0, "始めましょう。")};
    run.duration_s = 754.26;
    return run;
}

TEST(Cli, WorkedExample) {
    CliRun cli(two_segments);
    const std::string audio = "/somewhere/else/定例会議.m4a";
    EXPECT_EQ(cli.run({"olvadin-cli", audio.c_str(), "ignored", "too"}), 0);
    EXPECT_EQ(cli.out.str(),
              "処理中: /somewhere/else/定例会議.m4a\n"
              "\n=== 文字起こし結果 ===\n"
              "[0:00:00] おはようございます。\n[0:00:07] 始めましょう。\n"
              "\n音声長: 754.3秒\n"
              "\n出力完了: 定例会議_議事録.md / .txt\n");
    EXPECT_EQ(cli.err.str(), "");
    EXPECT_EQ(cli.loaded, (std::vector<std::string>{"small", "cpu", "int8"}));
    EXPECT_EQ(cli.files(), (std::vector<std::string>{"定例会議_議事録.md", "定例会議_議事録.txt"}));
    EXPECT_EQ(read_file(cli.cwd / "定例会議_議事録.txt"),
              native_lines("[0:00:00] おはようございます。\n[0:00:07] 始めましょう。"));
    EXPECT_EQ(read_file(cli.cwd / "定例会議_議事録.md"),
              native_lines("# 議事録\n\n**[0:00:00]** おはようございます。\n\n**[0:00:07]** 始めましょう。\n"));
}

TEST(Cli, WithoutArgumentPrintsUsageOnly) {
    const struct {
        std::vector<const char*> args;
        const char* out;
        const char* err;
    } table[] = {
        {{"/usr/local/bin/olvadin-cli"}, "Usage: olvadin-cli <audio_file>\n", ""},
        {{"/usr/local/bin/olvadin-cli", "--threads", "2"}, "",
         "音声ファイルを指定してください。\n"
         "Usage: olvadin-cli [--model <model_folder|model_file>] [--threads N] <audio_file>\n"},
    };
    for (const auto& row : table) {
        CliRun cli(two_segments);
        EXPECT_EQ(cli.run(row.args), 1);
        EXPECT_EQ(cli.out.str(), row.out);
        EXPECT_EQ(cli.err.str(), row.err);
        EXPECT_TRUE(cli.loaded.empty()) << "no model may be loaded";
        EXPECT_TRUE(cli.files().empty());
    }
}

TEST(Cli, ThreadsOptionReachesTheEngine) {
    const struct {
        std::vector<const char*> args;
        int threads;
        const char* audio;
    } table[] = {
        {{"olvadin-cli", "a.wav"}, 0, "a.wav"},
        {{"olvadin-cli", "--threads", "3", "a.wav"}, 3, "a.wav"},
        {{"olvadin-cli", "a.wav", "--threads=1024"}, 1024, "a.wav"},
        {{"olvadin-cli", "--threads", "2", "--threads", "07", "a.wav"}, 7, "a.wav"},  // the last one counts
        {{"olvadin-cli", "-", "--threads", "2"}, 2, "-"},
        {{"olvadin-cli", "--", "--threads", "2"}, 0, "--threads"},  // "--" ends the options
    };
    for (const auto& row : table) {
        CliRun cli(two_segments);
        SCOPED_TRACE(row.args.size() > 2 ? row.args[2] : row.args[1]);
        EXPECT_EQ(cli.run(row.args), 0) << cli.err.str();
        EXPECT_EQ(cli.loaded_threads, row.threads);
        EXPECT_EQ(cli.transcribed, row.audio);
    }
}

// A wrong option says why on standard error, before anything is loaded or printed.
TEST(Cli, WrongOptionsEndWithStatusOne) {
    const std::string range = "は使えません (1 から 1024 までの整数を指定してください)。\n";
    const struct {
        std::vector<const char*> args;
        std::string err;
    } table[] = {
        {{"olvadin-cli", "--threads", "0", "a.wav"}, "--threads のスレッド数「0」" + range},
        {{"olvadin-cli", "--threads", "-1", "a.wav"}, "--threads のスレッド数「-1」" + range},
        {{"olvadin-cli", "--threads", "abc", "a.wav"}, "--threads のスレッド数「abc」" + range},
        {{"olvadin-cli", "--threads", "2.5", "a.wav"}, "--threads のスレッド数「2.5」" + range},
        {{"olvadin-cli", "--threads", "1025", "a.wav"}, "--threads のスレッド数「1025」" + range},
        {{"olvadin-cli", "--threads", "99999999999999999999", "a.wav"},
         "--threads のスレッド数「99999999999999999999」" + range},
        {{"olvadin-cli", "a.wav", "--threads="}, "--threads のスレッド数「」" + range},
        {{"olvadin-cli", "--threads", "abc"}, "--threads のスレッド数「abc」" + range},  // not the usage
        {{"olvadin-cli", "a.wav", "--threads"}, "--threads の後に N を指定してください。\n"},
        {{"olvadin-cli", "--thread", "2", "a.wav"}, "オプション「--thread」は使えません (使えるのは --model、--threads です)。\n"},
    };
    const std::string usage = "Usage: olvadin-cli [--model <model_folder|model_file>] [--threads N] <audio_file>\n";
    for (const auto& row : table) {
        CliRun cli(two_segments);
        SCOPED_TRACE(row.err);
        EXPECT_EQ(cli.run(row.args), 1);
        EXPECT_EQ(cli.out.str(), "");
        EXPECT_EQ(cli.err.str(), row.err + usage);
        EXPECT_TRUE(cli.loaded.empty());
        EXPECT_TRUE(cli.files().empty());
    }
}

// A model the user brings, a checkpoint's folder or a ggml file, instead of the default level;
// the option may stand before or after the recording.
TEST(Cli, ModelOptionLoadsTheGivenFolderOrFile) {
    testing::ScratchDir models;
    fs::create_directories(models / "whisper-small-ja");
    std::ofstream(models / "mine.bin") << "ggml";
    struct Case {
        std::vector<std::string> args;
        std::string loaded;  // empty: relative to the working folder, found there below
    };
    const std::string folder = speech::utf8_string(models / "whisper-small-ja");
    const std::string file = speech::utf8_string(models / "mine.bin");
    const Case cases[] = {
        {{"--model", folder, "定例会議.m4a"}, folder},
        {{"定例会議.m4a", "--model=" + file}, file},
        {{"--model", "local", "定例会議.m4a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CliRun cli(two_segments);
        fs::create_directories(cli.cwd / "local");
        std::vector<const char*> argv{"olvadin-cli"};
        for (const std::string& arg : c.args) argv.push_back(arg.c_str());
        EXPECT_EQ(cli.run(argv), 0) << cli.err.str();
        const std::string expected = c.loaded.empty() ? speech::utf8_string(cli.cwd / "local") : c.loaded;
        EXPECT_EQ(cli.loaded, (std::vector<std::string>{expected, "cpu", "int8"}));
        EXPECT_EQ(cli.out.str().substr(0, cli.out.str().find('\n')), "処理中: 定例会議.m4a");
        EXPECT_EQ(cli.files(), (std::vector<std::string>{"local", "定例会議_議事録.md", "定例会議_議事録.txt"}));
    }
}

// A misused option stops before anything loads, with what is wrong and the usage on standard
// error.
TEST(Cli, ModelOptionProblemsAreToldBeforeAnythingLoads) {
    const std::string usage = "\nUsage: olvadin-cli [--model <model_folder|model_file>] [--threads N] <audio_file>\n";
    const struct {
        std::vector<const char*> args;
        std::string message;
    } cases[] = {
        {{"olvadin-cli", "--model", "/nowhere/model", "a.wav"},
         "モデル /nowhere/model が見つかりません。--model にはモデルのフォルダ"},
        {{"olvadin-cli", "a.wav", "--model="}, "モデル  が見つかりません。"},
        {{"olvadin-cli", "a.wav", "--model"}, "--model の後に <model_folder|model_file> を指定してください。"},
        {{"olvadin-cli", "--model", "."}, "音声ファイルを指定してください。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CliRun cli(two_segments);
        EXPECT_EQ(cli.run(c.args), 1);
        EXPECT_EQ(cli.out.str(), "");
        EXPECT_EQ(cli.err.str().find(c.message), 0u) << cli.err.str();
        EXPECT_TRUE(cli.err.str().ends_with(usage)) << cli.err.str();
        EXPECT_TRUE(cli.loaded.empty());
        EXPECT_TRUE(cli.files().empty());
    }
}

TEST(Cli, FailureEndsWithStatusOneAfterTheFirstLine) {
    CliRun cli([](const std::string& path) -> FakeRun {
        throw speech::AudioError("音声ファイルを開けません: " + path);
    });
    EXPECT_EQ(cli.run({"olvadin-cli", "missing.wav"}), 1);
    EXPECT_EQ(cli.out.str(), "処理中: missing.wav\n");
    EXPECT_EQ(cli.err.str(), "音声ファイルを開けません: missing.wav\n");
    EXPECT_FALSE(cli.loaded.empty()) << "the model loads before the audio is read";
    EXPECT_TRUE(cli.files().empty());
}

TEST(Cli, LongAndEmptyTranscripts) {
    CliRun long_run([](const std::string&) {
        FakeRun run;
        for (int i = 0; i < 100; ++i)
            run.segments.push_back(engine_segment(i * 10.0, i * 10.0 + 5, "議事録の本文です"));
        run.duration_s = 0.25;
        return run;
    });
    EXPECT_EQ(long_run.run({"olvadin-cli", "a.b.c.mp3"}), 0);
    const std::string out = long_run.out.str();
    const std::string head = "処理中: a.b.c.mp3\n\n=== 文字起こし結果 ===\n";
    const std::size_t text_end = out.find("\n\n音声長: 0.2秒\n");
    ASSERT_NE(text_end, std::string::npos) << out;
    const std::string printed = out.substr(head.size(), text_end - head.size());
    std::vector<Segment> segments;
    for (int i = 0; i < 100; ++i) segments.push_back(make_segment(i * 10.0, 0, "議事録の本文です"));
    const std::string full = build_full_text(segments);
    ASSERT_GT(full.size(), printed.size());
    EXPECT_EQ(printed, speech::first_characters(full, 1000));
    EXPECT_EQ(printed.substr(printed.size() - 6), "議事");  // the cut falls inside a line
    EXPECT_EQ(long_run.files(), (std::vector<std::string>{"a.b.c_議事録.md", "a.b.c_議事録.txt"}));

    CliRun empty([](const std::string&) { return FakeRun{}; });
    EXPECT_EQ(empty.run({"olvadin-cli", "silence.wav"}), 0);
    EXPECT_EQ(empty.out.str(),
              "処理中: silence.wav\n\n=== 文字起こし結果 ===\n\n\n音声長: 0.0秒\n"
              "\n出力完了: silence_議事録.md / .txt\n");
    EXPECT_EQ(read_file(empty.cwd / "silence_議事録.txt"), "");
}

// Points the temporary folder elsewhere for the life of the object.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const fs::path& dir) : saved_(platform::environment(kVariable)) {
        EXPECT_TRUE(platform::set_environment(kVariable, speech::utf8_string(dir)));
    }
    ~TemporaryFolderOverride() { platform::set_environment(kVariable, saved_); }

private:
    // The first variable the system's temporary folder is taken from.
#ifdef _WIN32
    static constexpr const char* kVariable = "TMP";
#else
    static constexpr const char* kVariable = "TMPDIR";
#endif
    std::optional<std::string> saved_;
};

// A failed write keeps exit status 1 and standard output as they were, but the transcript
// goes to a folder of its own under the temporary folder, and standard error says where.
TEST(Cli, FailedWriteKeepsTheMinutesInTheTemporaryFolder) {
    const struct {
        const char* blocked;      // a folder where this file should go
        bool markdown_written;    // in the working folder, before the failure
    } cases[] = {{"x_議事録.md", false}, {"x_議事録.txt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        CliRun cli(two_segments);
        fs::create_directories(cli.cwd / c.blocked);
        testing::ScratchDir tmp;
        {
            TemporaryFolderOverride override(tmp.path());
            EXPECT_EQ(cli.run({"olvadin-cli", "x.wav"}), 1);
        }
        EXPECT_EQ(cli.out.str(),
                  "処理中: x.wav\n\n=== 文字起こし結果 ===\n"
                  "[0:00:00] おはようございます。\n[0:00:07] 始めましょう。\n\n音声長: 754.3秒\n");
        EXPECT_EQ(fs::is_regular_file(cli.cwd / "x_議事録.md"), c.markdown_written);
        EXPECT_FALSE(fs::is_regular_file(cli.cwd / "x_議事録.txt"));

        // The error names the file that failed; the note names both kept files.
        const std::string err = cli.err.str();
        EXPECT_NE(err.find(std::string("ファイルを書き込めません: ") + c.blocked +
                           " (同じ名前のフォルダがあります"),
                  std::string::npos)
            << err;
        std::vector<fs::path> kept;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
            if (e.is_regular_file()) kept.push_back(e.path());
        std::sort(kept.begin(), kept.end());
        ASSERT_EQ(kept.size(), 2u) << err;
        EXPECT_EQ(kept[0].filename(), fs::path(u8"x_議事録.md"));
        EXPECT_EQ(kept[1].filename(), fs::path(u8"x_議事録.txt"));
        for (const fs::path& p : kept)
            EXPECT_NE(err.find("  " + speech::utf8_string(p) + "\n"), std::string::npos) << err;
        EXPECT_EQ(read_file(kept[0]),
                  native_lines("# 議事録\n\n**[0:00:00]** おはようございます。\n\n**[0:00:07]** 始めましょう。\n"));
        EXPECT_EQ(read_file(kept[1]), native_lines("[0:00:00] おはようございます。\n[0:00:07] 始めましょう。"));
    }

    // Not even the temporary folder works: both failures are told, the status stays 1.
    CliRun cli(two_segments);
    fs::create_directories(cli.cwd / "x_議事録.md");
    {
        TemporaryFolderOverride override(cli.cwd / "missing");
        EXPECT_EQ(cli.run({"olvadin-cli", "x.wav"}), 1);
    }
    EXPECT_NE(cli.err.str().find("一時フォルダにも保存できませんでした"), std::string::npos)
        << cli.err.str();
}

// Damage found in the audio is told on standard error; standard output does not change.
TEST(Cli, AudioDamageIsToldOnStandardError) {
    CliRun cli([](const std::string& path) {
        FakeRun run = two_segments(path);
        run.audio.silence_stretches = 3;
        run.audio.inserted_silence_samples = 200'000;  // 12.5 s
        run.audio.first_silence_s = 65.4;
        run.audio.non_finite_samples = 2;
        run.audio.first_non_finite_s = 3601.0;
        run.audio.read_stopped_s = 5400.5;
        run.audio.read_stop_reason = "ファイルが途中で切れています";
        return run;
    });
    EXPECT_EQ(cli.run({"olvadin-cli", "/somewhere/else/定例会議.m4a"}), 0);
    CliRun intact(two_segments);
    EXPECT_EQ(intact.run({"olvadin-cli", "/somewhere/else/定例会議.m4a"}), 0);
    EXPECT_EQ(cli.out.str(), intact.out.str());
    EXPECT_EQ(intact.err.str(), "");
    EXPECT_EQ(cli.err.str(),
              "注意: 音声の壊れた部分 3 か所 (合計 12.5 秒) を無音で補いました。"
              "最初は 0:01:05 からです。\n"
              "注意: 数値でないサンプル (NaN・無限大) 2 個を無音として扱いました。"
              "最初は 1:00:01 付近です。\n"
              "注意: 音声ファイルを最後まで読めませんでした (ファイルが途中で切れています)。"
              "1:30:00 までの音声を文字起こししました。\n");
}

// The download line follows a checkpoint of several files as one: forward, and it ends (the
// line kept, the next below it) once, when the last file is in.
TEST(Cli, DownloadLineFollowsAWholeCheckpoint) {
    testing::LoopbackHttpServer server;
    testing::ScratchDir models;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config.json", "{}"}, {"vocab.json", std::string(300'000, 'v')},
        {"model.safetensors", std::string(2'500'000, 'w')}};
    speech::StoreOptions options;
    options.folder = models.path();
    options.hub_base_url = server.base_url();
    speech::HubCheckpoint checkpoint{"openai/whisper-small", "main", {}};
    for (const auto& [name, body] : files) {
        platform::Hasher sha256(platform::HashKind::sha256);
        sha256.add(body.data(), body.size());
        checkpoint.files.push_back({name, body.size(), platform::hex(sha256.finish())});
        server.set("/openai/whisper-small/resolve/main/" + name, testing::HttpReply::ok(body));
    }
    options.hub_checkpoints = std::map<std::string, speech::HubCheckpoint>{{"small", checkpoint}};

    std::vector<DownloadLine> lines;
    speech::ModelStore(options).whisper_model(
        "small", [&lines](uint64_t received, uint64_t total) { lines.push_back(download_line(received, total)); });

    ASSERT_GE(lines.size(), 3u);
    int last_percent = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].text);
        const size_t close = lines[i].text.find("] ");
        ASSERT_NE(close, std::string::npos);
        const int percent = std::stoi(lines[i].text.substr(close + 2, 3));
        EXPECT_GE(percent, last_percent);
        last_percent = percent;
        EXPECT_EQ(lines[i].complete, i + 1 == lines.size());
    }
    EXPECT_EQ(lines.back().text,
              "モデルをダウンロード中: [########################################] 100% (2.7 MiB)");
}

TEST(Cli, Formatting) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{754.56, "754.6"}, {59.96, "60.0"}, {0.25, "0.2"}, {0.04, "0.0"},
                 {0.35, "0.3"},     {2.5e6, "2500000.0"}, {754.26, "754.3"}};
    for (const auto& c : cases) EXPECT_EQ(format_seconds_1dp(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace olvadin::core
