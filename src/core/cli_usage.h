// The command line's usage line, apart from everything else the tool links: the program that
// starts first prints it without loading the speech engine.
#pragma once

#include <ostream>

namespace olvadin::core {

// When the arguments name no audio file, writes "Usage: <command> <audio_file>" to `out` and
// returns true.
bool print_usage_if_needed(int argc, const char* const* argv, std::ostream& out);

}  // namespace olvadin::core
