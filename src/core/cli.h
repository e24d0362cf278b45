// The command-line front end: transcribes one file with the "small" model (or the one --model
// names), prints the beginning of the transcript and the audio length, writes both minutes
// files into the working directory.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/transcriber.h"

namespace olvadin::core {

// Fixed-point with one decimal, rounded half-to-even from the exact binary value.
std::string format_seconds_1dp(double seconds);

// What the user is told on standard error about damage found in the audio; empty when there
// was none. Names how many stretches were filled with silence, how long they are together and
// where the first starts, how many samples were not numbers, and where reading stopped when
// the file could not be read to its end.
std::string audio_damage_note(const speech::AudioDecodeReport& damage);

// The line on a terminal while a model downloads: "モデルをダウンロード中: [####    ]  38%
// (180.0 MiB)" of everything the model needs, or the amount alone while the whole is unknown.
struct DownloadLine {
    std::string text;
    bool complete = false;  // the whole has arrived: the line stays and the next starts below
};
DownloadLine download_line(uint64_t received_bytes, uint64_t total_bytes);

// Runs the tool. Standard output gets exactly the tool's lines; a failure's message goes to
// `err` and gives exit status 1. `progress` follows the transcription (the caller shows it,
// or not).
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const EngineAccess& engine, const TranscribeProgress& progress = {});

}  // namespace olvadin::core
