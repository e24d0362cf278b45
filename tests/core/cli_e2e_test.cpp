// olvadin-cli as a user runs it: a real process, the real engine, a random-weight model in a
// temporary cache folder, and the voice filter that ships with the program (the build tree's
// copy; nothing of it in the cache folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "fixtures.h"
#include "platform/process.h"
#include "speech/text/utf8.h"

namespace {

namespace fs = std::filesystem;
using olvadin::testing::ScratchDir;
using olvadin::testing::copy_fixture;
using olvadin::testing::fixture;
using olvadin::testing::sorted_file_names;
using olvadin::testing::native_lines;
using olvadin::testing::read_file;
using olvadin::testing::stream_lines;
using olvadin::testing::kCacheVariable;
using olvadin::speech::utf8_path;
using olvadin::speech::utf8_string;

struct Result {
    int status = -1;
    std::string out, err;
};

class CliProcess : public ::testing::Test {
protected:
    void SetUp() override {
        OLVADIN_REQUIRE_FIXTURES();
        fs::create_directories(cache_.path() / "olvadin" / "models");
        copy_fixture("whisper/micro-f16.bin", cache_.path() / "olvadin" / "models", "ggml-small.bin");
    }

    Result run(const std::vector<std::string>& args, const fs::path& program = OLVADIN_CLI) {
        olvadin::platform::ProcessLaunch launch;
        launch.working_folder = cwd_.path();
        launch.environment = {{kCacheVariable, utf8_string(cache_.path())}};
        launch.output_file = io_ / "out";
        launch.error_file = io_ / "err";
        Result r;
        r.status = olvadin::platform::run_process(program, args, launch);
        r.out = stream_lines(read_file(io_ / "out"));
        r.err = stream_lines(read_file(io_ / "err"));
        return r;
    }

    std::vector<std::string> files_in_cwd() const { return sorted_file_names(cwd_.path()); }

    ScratchDir cache_, cwd_, io_;
};

TEST_F(CliProcess, TranscribesAFileInAnotherFolder) {
    const fs::path audio = copy_fixture("audio/a.b.c.mp3", io_.path());
    const Result r = run({utf8_string(audio)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // Line structure: progress, result block, length, output files.
    const std::string head = "処理中: " + utf8_string(audio) + "\n\n=== 文字起こし結果 ===\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string tail = "\n\n出力完了: a.b.c_議事録.md / .txt\n";
    ASSERT_GE(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\n音声長: 5\\.[01]秒\n"))) << r.out;

    EXPECT_EQ(files_in_cwd(), (std::vector<std::string>{"a.b.c_議事録.md", "a.b.c_議事録.txt"}));
    const std::string txt = read_file(cwd_.path() / u8"a.b.c_議事録.txt");
    const std::string md = read_file(cwd_.path() / u8"a.b.c_議事録.md");
    EXPECT_EQ(md.substr(0, native_lines("# 議事録\n").size()), native_lines("# 議事録\n"));
    // The text printed is the whole transcript when it is short, and the .txt holds it.
    if (txt.size() < 1000) {
        EXPECT_NE(native_lines(r.out).find(txt + native_lines("\n")), std::string::npos);
    }
}

TEST_F(CliProcess, MissingAudioFailsAfterTheFirstLine) {
    const Result r = run({"missing.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "処理中: missing.wav\n");
    EXPECT_NE(r.err.find("missing.wav"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in_cwd().empty());
}

TEST_F(CliProcess, NoArgumentLoadsNothing) {
    fs::remove_all(cache_.path() / "olvadin");  // a load attempt would fail loudly
    const Result r = run({});
    EXPECT_EQ(r.status, 1);
    // The program's name as it was started (with its .exe on Windows).
    EXPECT_EQ(r.out, "Usage: " + utf8_string(fs::path(OLVADIN_CLI).filename()) + " <audio_file>\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(files_in_cwd().empty());

    // A wrong option is told on standard error, and nothing is written.
    const Result wrong = run({"--threads", "0", "a.wav"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "--threads のスレッド数「0」は使えません (1 から 1024 までの整数を指定してください)。\nUsage: " +
                             utf8_string(fs::path(OLVADIN_CLI).filename()) +
                             " [--model <model_folder|model_file>] [--threads N] <audio_file>\n");
    EXPECT_TRUE(files_in_cwd().empty());
}

// A model the user brings, from a folder of its own with a Japanese name: used as it is, with
// no Whisper model in the cache folder and nothing downloaded. A path that is not there is refused by
// the program itself, before the engine loads.
TEST_F(CliProcess, ModelOptionRunsOnTheGivenFile) {
    fs::remove(cache_.path() / "olvadin" / "models" / "ggml-small.bin");
    fs::create_directories(io_ / "自前のモデル");
    const fs::path model = copy_fixture("whisper/micro-f16.bin", io_ / "自前のモデル", "my-model.bin");
    const fs::path audio = copy_fixture("audio/a.b.c.mp3", io_.path());

    const Result r = run({"--model", utf8_string(model), utf8_string(audio)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "処理中: " + utf8_string(audio));
    EXPECT_EQ(files_in_cwd(), (std::vector<std::string>{"a.b.c_議事録.md", "a.b.c_議事録.txt"}));
    EXPECT_TRUE(sorted_file_names(cache_.path() / "olvadin" / "models").empty());

    const std::string missing = utf8_string(io_ / "ない.bin");
    const Result refused = run({"--model", missing, utf8_string(audio)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.find("モデル " + missing + " が見つかりません。"), 0u) << refused.err;
}

// Garbage over the middle of an MP3 and a NaN sample in a float WAV: the run succeeds,
// standard output keeps its lines, standard error tells what was filled in.
TEST_F(CliProcess, DamagedAudioIsTranscribedAndReported) {
    std::string mp3 = read_file(fixture("audio/a.b.c.mp3"));
    for (size_t i = mp3.size() / 2; i < mp3.size() / 2 + 1500; ++i) mp3[i] = static_cast<char>(i * 7919 >> 3);
    std::ofstream(io_.path() / "damaged.mp3", std::ios::binary) << mp3;
    Result r = run({utf8_string(io_.path() / "damaged.mp3")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\n音声長: 5\\.[01]秒\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^注意: 音声の壊れた部分 [0-9]+ か所 \\(合計 [0-9]+\\.[0-9] 秒\\) "
                                                    "を無音で補いました。最初は 0:00:0[0-5] からです。\n$")))
        << r.err;
    EXPECT_EQ(files_in_cwd(), (std::vector<std::string>{"damaged_議事録.md", "damaged_議事録.txt"}));
}

// A recording cut short: the run succeeds with what was read, standard error says where
// reading stopped, and the length printed is that of the audio read.
TEST_F(CliProcess, CutShortAudioIsTranscribedUpToTheCut) {
    const std::string wav = read_file(fixture("audio/meeting-ja.wav"));
    std::ofstream(io_.path() / "cut.wav", std::ios::binary) << wav.substr(0, 44 + 2 * 27 * 16000);
    const Result r = run({utf8_string(io_.path() / "cut.wav")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\n音声長: 27\\.0秒\n"))) << r.out;
    EXPECT_EQ(r.err, "注意: 音声ファイルを最後まで読めませんでした (ファイルが途中で切れています)。"
                     "0:00:27 までの音声を文字起こししました。\n");
    EXPECT_EQ(files_in_cwd(), (std::vector<std::string>{"cut_議事録.md", "cut_議事録.txt"}));
}

// Out of the build tree, as installed, the program finds the voice filter relative to itself
// and nowhere else: not in the build tree it came from, not in the model folder where earlier
// versions kept a copy. olvadin-cli and its module are copied out, and the copy where an
// installation holds it is intact, damaged or missing.
TEST_F(CliProcess, OutsideTheBuildTreeTheVoiceFilterIsTheInstalledOne) {
    ScratchDir installation;
#ifdef _WIN32
    const fs::path bin = installation.path() / "bin";
#else
    // The program's own file as the system names it, links resolved.
    const fs::path bin = fs::canonical(installation.path()) / "bin";
#endif
    fs::create_directories(bin);
    const fs::path program = bin / fs::path(OLVADIN_CLI).filename();
    fs::copy_file(OLVADIN_CLI, program);
    fs::copy_file(OLVADIN_CLI_MODULE, bin / fs::path(OLVADIN_CLI_MODULE).filename());
    const fs::path vad = (bin / OLVADIN_VADDIR_FROM_BINDIR / "silero_vad_v6.2.1.jit").lexically_normal();
    fs::create_directories(vad.parent_path());
    const std::string good = read_file(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    std::string damaged = good;
    damaged[damaged.size() / 3] ^= 0x20;
    copy_fixture("engine-facts/silero_vad_v6.2.1.jit", cache_.path() / "olvadin" / "models");
    const fs::path audio = copy_fixture("audio/a.b.c.mp3", io_.path());

    const struct {
        const char* label;
        std::optional<std::string> installed;  // nullopt: no file
        std::string expected_error;             // empty: the run succeeds
    } cases[] = {
        {"intact", good, ""},
        {"damaged", damaged, utf8_string(vad) + " が壊れています"},
        {"missing", std::nullopt, utf8_string(vad) + " が見つかりません。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(vad);
        if (c.installed) std::ofstream(vad, std::ios::binary) << *c.installed;
        for (const std::string& name : files_in_cwd()) fs::remove(cwd_.path() / utf8_path(name));
        const Result r = run({utf8_string(audio)}, program);
        if (c.expected_error.empty()) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(files_in_cwd(), (std::vector<std::string>{"a.b.c_議事録.md", "a.b.c_議事録.txt"}));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("音声区間検出モデル " + c.expected_error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("インストールが壊れています。Olvadin を入れ直してください。"), std::string::npos)
            << r.err;
        EXPECT_TRUE(files_in_cwd().empty());
    }
}

#ifdef _WIN32
// The minutes of the Linux build's olvadin-cli on the same model and recording, byte for byte
// but for CR LF, here from a folder and a file with Japanese names and a space in them.
// scripts/test-windows runs the Linux program first, on the model and voice filter of this
// fixture and the same recording under the same names, and names the folder it worked in.
//
// Equal because both builds do the same float arithmetic: the same compiler, oneDNN built from
// the same source, and our own exponential and error function in the kernels instead of each
// system's maths library (glibc's and MinGW-w64's differ by an ulp for some inputs, which a
// random-weight model's near ties turn into other tokens).
TEST_F(CliProcess, WritesTheMinutesOfTheLinuxBuild) {
    const std::optional<std::string> linux_folder = olvadin::platform::environment("OLVADIN_LINUX_MINUTES");
    if (!linux_folder)
        GTEST_SKIP() << "OLVADIN_LINUX_MINUTES names no folder with the Linux build's minutes "
                        "(scripts/test-windows makes one)";
    const fs::path linux_minutes = utf8_path(*linux_folder);
    fs::create_directories(io_ / "会議");
    const fs::path audio = copy_fixture("audio/meeting-ja.mp3", io_ / "会議", "定例 会議.mp3");
    const Result r = run({utf8_string(audio)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // Standard output from its second line on: the first names the file as each system does.
    const auto after_first_line = [](const std::string& text) { return text.substr(text.find('\n') + 1); };
    const std::string linux_out = read_file(linux_minutes / "stdout");
    ASSERT_FALSE(linux_out.empty()) << "nothing from the Linux build in " << linux_minutes;
    EXPECT_EQ(after_first_line(r.out), after_first_line(linux_out));
    for (const std::string name : {"定例 会議_議事録.md", "定例 会議_議事録.txt"}) {
        SCOPED_TRACE(name);
        const std::string expected = read_file(linux_minutes / utf8_path(name));
        ASSERT_FALSE(expected.empty()) << "the Linux build wrote no " << name;
        EXPECT_EQ(read_file(cwd_ / name), native_lines(expected));
    }
}
#endif

}  // namespace
