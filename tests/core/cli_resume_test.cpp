// olvadin-cli killed outright in the middle of a run (SIGKILL; TerminateProcess on Windows),
// and started again on the same file: the minutes and standard output are those of a run that
// was never interrupted, byte for byte. A changed recording or model never resumes; a damaged
// journal starts from zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "fixtures.h"
#include "platform/process.h"
#include "speech/text/utf8.h"

namespace {

namespace fs = std::filesystem;
using olvadin::testing::ScratchDir;
using olvadin::testing::copy_fixture;
using olvadin::testing::read_file;
using olvadin::testing::sorted_file_names;
using olvadin::testing::stream_lines;
using olvadin::platform::ChildProcess;
using olvadin::platform::ProcessEnd;
using olvadin::speech::utf8_string;

constexpr const char* kKillVariable = "OLVADIN_TEST_KILL_JOURNAL";
constexpr const char* kResumed = "から文字起こしを再開します。";

struct Outcome {
    ProcessEnd end;
    std::string out, err;  // LF line ends
};

class CliResume : public ::testing::Test {
protected:
    void SetUp() override {
        OLVADIN_REQUIRE_FIXTURES();
        fs::create_directories(models_);
        copy_fixture("whisper/micro-f16.bin", models_, "ggml-small.bin");
        // Two windows with the command line's settings (int8, voice filter, beam 5, words).
        audio_ = copy_fixture("whisper/speech-40s.wav", io_.path());
        reference_ = run({});
        ASSERT_EQ(reference_.end.status(), 0) << reference_.err;
        EXPECT_EQ(reference_.err, "");
        reference_md_ = read_file(*cwd_ / "speech-40s_議事録.md");
        reference_txt_ = read_file(*cwd_ / "speech-40s_議事録.txt");
        ASSERT_FALSE(reference_txt_.empty());
        EXPECT_TRUE(journals().empty()) << "a finished run leaves no journal";
    }

    // Starts olvadin-cli on the recording in a fresh working folder; `kill_at` arms the test
    // hook that kills it at a chosen point of its journal (empty: never).
    ChildProcess start(const std::string& kill_at) {
        cwd_ = std::make_unique<ScratchDir>();
        olvadin::platform::ProcessLaunch launch;
        launch.working_folder = cwd_->path();
        launch.environment = {{olvadin::testing::kCacheVariable, utf8_string(cache_.path())},
                              {kKillVariable, kill_at}};
        launch.output_file = io_ / "out";
        launch.error_file = io_ / "err";
        return ChildProcess(OLVADIN_CLI, {utf8_string(audio_)}, launch);
    }

    Outcome finish(ChildProcess& cli) {
        Outcome r;
        r.end = cli.wait();
        r.out = stream_lines(read_file(io_ / "out"));
        r.err = stream_lines(read_file(io_ / "err"));
        return r;
    }

    Outcome run(const std::string& kill_at) {
        ChildProcess cli = start(kill_at);
        return finish(cli);
    }

    // The run ended normally with exactly the uninterrupted run's output and minutes.
    void expect_reference_result(const Outcome& r) {
        ASSERT_EQ(r.end.status(), 0) << r.err;
        EXPECT_EQ(r.out, reference_.out);
        EXPECT_EQ(read_file(*cwd_ / "speech-40s_議事録.md"), reference_md_);
        EXPECT_EQ(read_file(*cwd_ / "speech-40s_議事録.txt"), reference_txt_);
        EXPECT_TRUE(journals().empty()) << "a finished run leaves no journal";
    }

    std::vector<fs::path> files_ending(const std::string& suffix) const {
        std::vector<fs::path> out;
        for (const std::string& name : sorted_file_names(journal_dir_))
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(journal_dir_ / name);
        return out;
    }
    std::vector<fs::path> journals() const { return files_ending(".journal"); }

    ScratchDir cache_, io_;
    const fs::path models_ = cache_.path() / "olvadin" / "models";
    const fs::path journal_dir_ = cache_.path() / "olvadin" / "journal";
    fs::path audio_;
    std::unique_ptr<ScratchDir> cwd_;
    Outcome reference_;
    std::string reference_md_, reference_txt_;
};

// Killed between windows, inside one, halfway through writing its record, after the last
// window before the minutes were written, and twice in a row: each time the next run ends
// with the same minutes, and says where it took up the work when there was any.
TEST_F(CliResume, KilledRunsEndWithTheSameMinutes) {
    struct Case {
        std::vector<std::string> kills;
        bool resumes;
    };
    const Case cases[] = {
        {{"after:1"}, true},           // between the two windows
        {{"before:2"}, true},          // the second window decoded, not yet written
        {{"torn:2"}, true},            // half of the second window's record on disk
        {{"before:1"}, false},         // inside the first window: nothing to take up
        {{"after:2"}, true},           // every window written, no minutes yet
        {{"after:1", "torn:2"}, true}, // the resumed run killed as well
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& k : c.kills) trace += k + " ";
        SCOPED_TRACE(trace);
        for (const std::string& kill_at : c.kills) {
            const Outcome killed = run(kill_at);
            ASSERT_TRUE(killed.end.killed()) << "status " << killed.end.status() << ": " << killed.err;
            EXPECT_TRUE(sorted_file_names(cwd_->path()).empty()) << "no minutes from a killed run";
        }
        const Outcome r = run({});
        expect_reference_result(r);
        if (c.resumes) {
            EXPECT_EQ(r.err.rfind("前回中断したところ (", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(kResumed), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Whole records in a journal's bytes: after the 12-byte signature, each a little-endian u32
// length, a u32 checksum and the payload. The header and the readings' facts come first.
int whole_records(const std::string& bytes) {
    int n = 0;
    for (size_t at = 12; at + 8 <= bytes.size(); ++n) {
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        if (length == 0 || bytes.size() - at - 8 < length) break;
        at += 8 + length;
    }
    return n;
}

// A kill from outside at a moment nobody chose, some time after the first window was written.
// A run that ends before its kill (a fast machine, or a slow wait for the first window) is run
// again with a shorter delay.
TEST_F(CliResume, KilledFromOutsideAtAnyMoment) {
    std::mt19937 random(std::random_device{}());
    int longest_delay_ms = 300;
    for (int attempt = 1;; ++attempt) {
        ChildProcess cli = start({});
        bool window_written = false;
        for (int i = 0; i < 60000 && !window_written; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::vector<fs::path> found = journals();
            if (found.size() == 1) window_written = whole_records(read_file(found[0])) >= 3;
        }
        ASSERT_TRUE(window_written) << "no window was written";
        const int delay_ms = std::uniform_int_distribution<int>(0, longest_delay_ms)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        cli.kill();
        const Outcome killed = finish(cli);
        if (killed.end.killed()) break;
        ASSERT_EQ(killed.end.status(), 0) << killed.err;
        ASSERT_LT(attempt, 5) << "every run ended before its kill; the last " << delay_ms
                              << " ms after the first window";
        longest_delay_ms = delay_ms / 2;
    }

    const Outcome r = run({});
    expect_reference_result(r);
    EXPECT_NE(r.err.find(kResumed), std::string::npos) << r.err;
}

TEST_F(CliResume, ChangedRecordingOrModelNeverResumes) {
    {
        SCOPED_TRACE("the recording written again");
        ASSERT_TRUE(run("after:1").end.killed());
        const std::string bytes = read_file(audio_);
        const auto written = fs::last_write_time(audio_);
        std::ofstream(audio_, std::ios::binary | std::ios::trunc) << bytes;
        fs::last_write_time(audio_, written + std::chrono::seconds(2));
        const Outcome r = run({});
        EXPECT_EQ(r.err, "");
        // Same samples, so the same minutes; the old journal went with the old file.
        expect_reference_result(r);
    }
    {
        SCOPED_TRACE("one weight of the model changed");
        ASSERT_TRUE(run("after:1").end.killed());
        std::fstream model(models_ / "ggml-small.bin", std::ios::in | std::ios::out | std::ios::binary);
        model.seekg(-2, std::ios::end);
        const char byte = static_cast<char>(model.get() ^ 1);
        model.seekp(-2, std::ios::end);
        model.put(byte);
        model.close();
        const Outcome r = run({});
        ASSERT_EQ(r.end.status(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(journals().size(), 1u) << "the other model's journal stays for its own run";
    }
}

TEST_F(CliResume, DamagedJournalIsSetAsideAndTheRunStartsFromZero) {
    ASSERT_TRUE(run("after:2").end.killed());
    ASSERT_EQ(journals().size(), 1u);
    const fs::path journal = journals()[0];
    std::string bytes = read_file(journal);
    // Past the signature (12 bytes) and the header record, inside the first window's record.
    uint32_t header_length = 0;
    std::memcpy(&header_length, bytes.data() + 12, 4);
    const size_t inside_first_window = 12 + 8 + header_length + 8 + 16;
    ASSERT_LT(inside_first_window, bytes.size());
    bytes[inside_first_window] ^= 0x40;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;

    const Outcome r = run({});
    const std::vector<fs::path> aside = files_ending(".damaged");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(r.err, "注意: 前回の途中経過 " + utf8_string(journal) + " を読み取れません (2 番目の記録の検査値が合いません)。" +
                         utf8_string(aside[0]) + " に移して、最初から文字起こしします。\n");
    expect_reference_result(r);
}

}  // namespace
