// olvadin-cli: prints its usage (or what is wrong with an option) at once, and loads the speech
// engine only when there is an audio file to work on. The engine's libraries (FFmpeg's codecs, libcurl and all they pull in)
// are over a hundred shared objects, whose loading alone would make the usage line take longer
// than a person notices.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_module.h"
#include "core/cli_usage.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "speech/text/utf8.h"

namespace {

// Where the module is: next to the program in a build tree, in the package's module folder
// once installed.
std::vector<std::filesystem::path> module_candidates() {
    const std::optional<std::filesystem::path> self = olvadin::platform::executable_path();
    if (!self) return {OLVADIN_CLI_MODULE_BUILD_PATH};
    const std::filesystem::path folder = self->parent_path();
    return {folder / OLVADIN_CLI_MODULE_FILE_NAME,
            (folder / OLVADIN_CLI_MODULE_INSTALLED_DIR / OLVADIN_CLI_MODULE_FILE_NAME).lexically_normal()};
}

}  // namespace

#if defined(OLVADIN_CLI_LINKED_IN)
extern "C" int olvadin_cli_main(int argc, char** argv);
#endif

int main(int argc, char** argv) {
    olvadin::platform::prepare_console();
    // The arguments as UTF-8 on every system, so that a Japanese file name survives.
    std::vector<std::string> args = olvadin::platform::utf8_arguments(argc, argv);
    std::vector<char*> args_c;
    for (std::string& a : args) args_c.push_back(a.data());
    args_c.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = args_c.data();

    if (!olvadin::core::arguments_or_usage(argc, argv, std::cout, std::cerr)) return 1;
#if defined(OLVADIN_CLI_LINKED_IN)
    return olvadin_cli_main(argc, argv);
#endif
    using olvadin::speech::utf8_string;
    std::string tried;
    for (const std::filesystem::path& file : module_candidates()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) {
            tried += (tried.empty() ? "" : ", ") + utf8_string(file);
            continue;
        }
        std::optional<olvadin::platform::Module> module;
        try {
            module.emplace(file);
        } catch (const olvadin::platform::OsError& e) {
            std::cerr << "olvadin-cli の本体 " << utf8_string(file) << " を読み込めません: " << e.what()
                      << "\nパッケージを入れ直してください。\n";
            return 1;
        }
        const auto entry = reinterpret_cast<OlvadinCliEntry>(module->symbol(OLVADIN_CLI_ENTRY_NAME));
        if (!entry) {
            std::cerr << "olvadin-cli の本体 " << utf8_string(file) << " に入口 " OLVADIN_CLI_ENTRY_NAME
                      << " がありません。パッケージを入れ直してください。\n";
            return 1;
        }
        return entry(argc, argv);
    }
    std::cerr << "olvadin-cli の本体 " OLVADIN_CLI_MODULE_FILE_NAME " が見つかりません（探した場所: " << tried
              << "）。パッケージを入れ直してください。\n";
    return 1;
}
