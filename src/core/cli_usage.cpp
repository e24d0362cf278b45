#include "core/cli_usage.h"

#include <string>

#include "core/minutes.h"

namespace olvadin::core {

bool print_usage_if_needed(int argc, const char* const* argv, std::ostream& out) {
    if (argc >= 2) return false;
    const std::string command = argc > 0 ? final_component(argv[0]) : "olvadin-cli";
    out << "Usage: " << command << " <audio_file>\n";
    return true;
}

}  // namespace olvadin::core
