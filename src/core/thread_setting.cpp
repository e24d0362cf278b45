#include "core/thread_setting.h"

#include <algorithm>
#include <charconv>

#include "platform/process.h"

namespace olvadin::core {

std::optional<int> parse_thread_count(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMostThreads)
        return std::nullopt;
    return value;
}

std::string bad_thread_count_message(std::string_view where, std::string_view value) {
    return std::string(where) + " のスレッド数「" + std::string(value) + "」は使えません (1 から " +
           std::to_string(kMostThreads) + " までの整数を指定してください)。";
}

int threads_from_environment() {
    const std::optional<std::string> value = platform::environment(kThreadsVariable);
    if (!value || value->empty()) return 0;
    if (const std::optional<int> threads = parse_thread_count(*value)) return *threads;
    throw SettingError(bad_thread_count_message(std::string("環境変数 ") + kThreadsVariable, *value));
}

}  // namespace olvadin::core
