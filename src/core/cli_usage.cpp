#include "core/cli_usage.h"

#include <string>
#include <string_view>

#include "core/minutes.h"
#include "core/thread_setting.h"

namespace olvadin::core {

std::optional<CliRequest> read_cli_arguments(int argc, const char* const* argv, std::ostream& out,
                                             std::ostream& err) {
    constexpr std::string_view kThreads = "--threads";
    CliRequest request;
    bool have_audio = false, options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_ended || arg.size() < 2 || arg.substr(0, 2) != "--") {
            if (!have_audio) request.audio_path = arg;
            have_audio = true;
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string_view value;
        if (arg == kThreads) {
            if (i + 1 >= argc) {
                err << kThreads << " の後にスレッド数を指定してください (1 から " << kMostThreads
                    << " までの整数)。\n";
                return std::nullopt;
            }
            value = argv[++i];
        } else if (arg.substr(0, kThreads.size() + 1) == "--threads=") {
            value = arg.substr(kThreads.size() + 1);
        } else {
            err << "オプション「" << arg << "」は使えません (使えるのは " << kThreads << " だけです)。\n";
            return std::nullopt;
        }
        const std::optional<int> threads = parse_thread_count(value);
        if (!threads) {
            err << bad_thread_count_message(kThreads, value) << "\n";
            return std::nullopt;
        }
        request.threads = *threads;
    }
    if (!have_audio) {
        const std::string command = argc > 0 ? final_component(argv[0]) : "olvadin-cli";
        out << "Usage: " << command << " [--threads N] <audio_file>\n";
        return std::nullopt;
    }
    return request;
}

}  // namespace olvadin::core
