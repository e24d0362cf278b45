// The command line's arguments and usage line, apart from everything else the tool links: the
// program that starts first answers a call without work, or with a wrong option, without
// loading the speech engine.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace olvadin::core {

// What the command line is asked to do: olvadin-cli [--threads N] <audio_file>.
struct CliRequest {
    std::string audio_path;
    int threads = 0;  // --threads; 0: every CPU this process may run on
};

// Reads the arguments: the first that is not an option names the audio file and any after it
// are ignored; "--threads N" or "--threads=N" may stand before or after it, and "--" ends the
// options. When no audio file is named, writes "Usage: <command> [--threads N] <audio_file>" to
// `out`; when an option is wrong, writes why to `err`. Either way returns nullopt, and the
// program ends with status 1.
std::optional<CliRequest> read_cli_arguments(int argc, const char* const* argv, std::ostream& out,
                                             std::ostream& err);

}  // namespace olvadin::core
