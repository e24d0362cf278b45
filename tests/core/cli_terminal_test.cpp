// olvadin-cli with its standard error on a terminal: one line that redraws itself while the
// file is transcribed, and standard output exactly as without a terminal.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using olvadin::testing::ScratchDir;
using olvadin::testing::copy_fixture;
using olvadin::testing::read_file;

struct TerminalRun {
    int status = -1;
    std::string terminal;  // what reached the terminal (standard error only)
};

// Runs the CLI with standard error on a new pseudo-terminal and standard output into a file.
TerminalRun run_on_terminal(const fs::path& cwd, const fs::path& cache, const fs::path& audio,
                            const fs::path& out_file) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        ::execl(OLVADIN_CLI, OLVADIN_CLI, audio.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    TerminalRun run;
    if (pid < 0) return run;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) {
            run.terminal.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    ::close(master);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(CliOnTerminal, ShowsOneProgressLineOnStandardErrorOnly) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir cache, cwd, io;
    const fs::path models = cache.path() / "olvadin" / "models";
    fs::create_directories(models);
    copy_fixture("whisper/micro-f16.bin", models, "ggml-small.bin");
    const fs::path audio = copy_fixture("audio/a.b.c.mp3", io.path());

    const TerminalRun run = run_on_terminal(cwd.path(), cache.path(), audio, io / "out");
    ASSERT_EQ(run.status, 0) << run.terminal;

    // The line starts at nothing processed and ends, kept, at the whole 5 s recording; every
    // redraw returns to the line's start and clears what was left of a longer text.
    const std::regex first("^\r文字起こし中: 0:00:00 / 0:00:05 \\(0%\\) 経過 0:00:00\x1b\\[K");
    EXPECT_TRUE(std::regex_search(run.terminal, first)) << run.terminal;
    const std::regex last(
        "\r文字起こし中: 0:00:05 / 0:00:05 \\(100%\\) 経過 \\d+:\\d\\d:\\d\\d\x1b\\[K\r\n$");
    EXPECT_TRUE(std::regex_search(run.terminal, last)) << run.terminal;
    EXPECT_EQ(run.terminal.find('\n'), run.terminal.size() - 1) << "more than one line";

    // Standard output carries the tool's lines and nothing of the progress.
    const std::string out = read_file(io / "out");
    const std::string head = "処理中: " + audio.string() + "\n\n=== 文字起こし結果 ===\n";
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(out.find("文字起こし中"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\n出力完了: a.b.c_議事録.md / .txt\n"), std::string::npos) << out;
}

}  // namespace
