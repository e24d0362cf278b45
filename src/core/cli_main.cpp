// olvadin-cli's work: one audio file in, the Markdown and plain-text minutes out. Built as a
// module that the small olvadin-cli program loads once it has an audio file to work on.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

#include "platform/process.h"
#include "core/cli.h"
#include "core/cli_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// One line on standard error that redraws itself in place: the model download, then the
// transcription. Only used when standard error is a terminal; standard output never sees it.
class TerminalLine {
public:
    void show(const std::string& text) {
        // Return to the line's start, write, and clear what a longer earlier text left.
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
        open_ = true;
    }
    // Keeps the line as it stands and moves below it.
    void finish() {
        if (!open_) return;
        std::fputc('\n', stderr);
        std::fflush(stderr);
        open_ = false;
    }

private:
    bool open_ = false;
};

// Standard error as a stream that first moves below an open progress line, so a failure's
// message starts a line of its own.
class BelowTheLine : public std::streambuf {
public:
    explicit BelowTheLine(TerminalLine& line) : line_(line) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        line_.finish();
        return std::fputc(c, stderr) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        line_.finish();
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), stderr));
    }
    int sync() override { return std::fflush(stderr) == 0 ? 0 : -1; }

private:
    TerminalLine& line_;
};

olvadin::speech::DownloadProgress download_bar(TerminalLine& line) {
    return [&line](uint64_t received, uint64_t total) {
        const olvadin::core::DownloadLine bar = olvadin::core::download_line(received, total);
        line.show(bar.text);
        if (bar.complete) line.finish();
    };
}

// "文字起こし中: 0:12:30 / 1:02:05 (20%) 経過 0:03:10": audio processed of the whole, and the
// wall-clock time since the transcription began; the whole is left out while unknown.
olvadin::core::TranscribeProgress transcription_line(TerminalLine& line) {
    auto started = std::make_shared<std::optional<Clock::time_point>>();
    return [&line, started](double processed_s, double total_s, bool done) {
        if (!*started) *started = Clock::now();
        const double elapsed_s = std::chrono::duration<double>(Clock::now() - **started).count();
        std::string text = "文字起こし中: " + olvadin::core::timestamp_text(processed_s);
        if (total_s > 0) {
            text += " / " + olvadin::core::timestamp_text(total_s) + " (" +
                    std::to_string(static_cast<int>(processed_s / total_s * 100.0)) + "%)";
        }
        line.show(text + " 経過 " + olvadin::core::timestamp_text(elapsed_s));
        if (done) line.finish();
    };
}

}  // namespace

extern "C" OLVADIN_CLI_EXPORT int olvadin_cli_main(int argc, char** argv) {
    // Why a damaged model file is fetched again goes where errors go.
    const auto store_telling = [](std::ostream& err) {
        olvadin::speech::StoreOptions options;
        options.notice = [&err](const std::string& text) { err << text << "\n" << std::flush; };
        return options;
    };
    if (!olvadin::platform::stderr_is_terminal())
        return olvadin::core::run_cli(argc, argv, std::cout, std::cerr,
                                      olvadin::core::default_engine_access({}, store_telling(std::cerr)));
    TerminalLine line;
    BelowTheLine below(line);
    std::ostream err(&below);
    const int status = olvadin::core::run_cli(
        argc, argv, std::cout, err,
        olvadin::core::default_engine_access(download_bar(line), store_telling(err)),
        transcription_line(line));
    line.finish();
    return status;
}
