#include "core/cli_usage.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/minutes.h"
#include "core/thread_setting.h"
#include "speech/text/utf8.h"

namespace olvadin::core {

namespace {

// A model given by path must be there before anything starts. It is handed on as an absolute
// path, which the store never takes for a level's name.
void take_model(CliArguments& arguments, const std::string& given, std::string& problem) {
    const std::filesystem::path path = speech::utf8_path(given);
    std::error_code ec;
    if (given.empty() || !std::filesystem::exists(path, ec)) {
        problem = "モデル " + given +
                  " が見つかりません。--model にはモデルのフォルダ (config.json や model.safetensors "
                  "の入ったもの) か ggml 形式のモデルファイルのパスを指定してください。";
        return;
    }
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    arguments.model_path = speech::utf8_string(ec ? path : absolute);
}

void take_threads(CliArguments& arguments, const std::string& given, std::string& problem) {
    const std::optional<int> threads = parse_thread_count(given);
    if (!threads) {
        problem = bad_thread_count_message("--threads", given);
        return;
    }
    arguments.threads = *threads;
}

// The options, one row each: a new option is a row, a field of CliArguments and its reader.
struct Option {
    std::string_view name;
    std::string_view value_name;  // in the usage line
    // Stores the value in the arguments, or says in `problem` what is wrong with it.
    void (*take)(CliArguments& arguments, const std::string& value, std::string& problem);
};
constexpr Option kOptions[] = {
    {"--model", "<model_folder|model_file>", &take_model},
    {"--threads", "N", &take_threads},
};

// The option `arg` gives, alone ("--model") or with its value ("--model=PATH"); nullptr for none.
const Option* option_named(std::string_view arg) {
    for (const Option& option : kOptions)
        if (arg == option.name || (arg.starts_with(option.name) && arg.size() > option.name.size() &&
                                   arg[option.name.size()] == '='))
            return &option;
    return nullptr;
}

std::string command_name(int argc, const char* const* argv) {
    return argc > 0 ? final_component(argv[0]) : "olvadin-cli";
}

}  // namespace

std::optional<CliArguments> parse_cli_arguments(int argc, const char* const* argv, std::string& problem) {
    problem.clear();
    if (argc < 2) return std::nullopt;
    CliArguments parsed;
    bool have_audio = false, options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;  // a recording whose name starts with "--" follows
            continue;
        }
        if (!options_ended && arg.starts_with("--")) {
            const Option* option = option_named(arg);
            // A mistyped option would otherwise be taken for the recording, and fail only after
            // the model has loaded.
            if (!option) {
                problem = "オプション「" + std::string(arg) + "」は使えません (使えるのは ";
                for (const Option& known : kOptions)
                    problem += std::string(&known == kOptions ? "" : "、") + std::string(known.name);
                problem += " です)。";
                return std::nullopt;
            }
            const bool joined = arg.size() > option->name.size();  // "--model=PATH"
            if (!joined && i + 1 >= argc) {
                problem = std::string(option->name) + " の後に " + std::string(option->value_name) +
                          " を指定してください。";
                return std::nullopt;
            }
            option->take(parsed, joined ? std::string(arg.substr(option->name.size() + 1)) : argv[++i], problem);
            if (!problem.empty()) return std::nullopt;
            continue;
        }
        // As before the options came, the first plain argument is the recording and any later
        // one is ignored.
        if (!have_audio) {
            parsed.audio_path = std::string(arg);
            have_audio = true;
        }
    }
    if (!have_audio) {
        problem = "音声ファイルを指定してください。";
        return std::nullopt;
    }
    return parsed;
}

std::optional<CliArguments> arguments_or_usage(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
    std::string problem;
    std::optional<CliArguments> arguments = parse_cli_arguments(argc, argv, problem);
    if (arguments) return arguments;
    const std::string command = command_name(argc, argv);
    if (problem.empty()) {
        out << "Usage: " << command << " <audio_file>\n";
        return std::nullopt;
    }
    err << problem << "\nUsage: " << command;
    for (const Option& option : kOptions) err << " [" << option.name << " " << option.value_name << "]";
    err << " <audio_file>\n";
    return std::nullopt;
}

}  // namespace olvadin::core
