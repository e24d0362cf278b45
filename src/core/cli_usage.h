// The command line's arguments and usage line, apart from everything else the tool links: the
// program that starts first checks them without loading the speech engine, and the work
// module reads them the same way.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace olvadin::core {

// What a run of the command line is asked to do.
struct CliArguments {
    std::string audio_path;  // the recording, as given (UTF-8)
    // --model: a model the user brings (a folder in the transformers layout or a ggml file),
    // as an absolute path (UTF-8); empty: the default level.
    std::string model_path;
    int threads = 0;  // --threads N; 0: every CPU this process may run on
};

// Reads the arguments: the audio file and, before or after it, the options ("--model PATH" or
// "--model=PATH", "--threads N" or "--threads=N"). Further plain arguments are ignored. nullopt when there is nothing to run;
// `problem` then says what is wrong, or is empty when no argument was given at all.
std::optional<CliArguments> parse_cli_arguments(int argc, const char* const* argv, std::string& problem);

// The arguments of a run; when they are none, nullopt after saying so: without any argument
// the usage line "Usage: <command> <audio_file>" on `out`, otherwise what is wrong and then
// the usage with the options on `err`.
std::optional<CliArguments> arguments_or_usage(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err);

}  // namespace olvadin::core
