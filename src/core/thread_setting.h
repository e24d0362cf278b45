// The thread count a user may set: olvadin-cli's --threads and the window's OLVADIN_THREADS.
// Unset, the engine uses every CPU this process may run on.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace olvadin::core {

// The most a setting may ask for: beyond any machine this runs on, and a typing slip rather
// than a wish for a thousand threads.
inline constexpr int kMostThreads = 1024;

// A setting that cannot be used; what() is the sentence for the user.
class SettingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A whole number from 1 to kMostThreads in decimal digits ("4", "16"); nullopt for anything
// else ("0", "-1", "abc", "2.5", " 4", a number too large for any integer).
std::optional<int> parse_thread_count(std::string_view text);

// "<where> のスレッド数「<value>」は使えません (1 から 1024 までの整数を指定してください)。"
std::string bad_thread_count_message(std::string_view where, std::string_view value);

// The environment variable the window reads its thread count from.
inline constexpr const char* kThreadsVariable = "OLVADIN_THREADS";

// OLVADIN_THREADS as a thread count; 0 when it is unset or empty. Throws SettingError for any
// other value that parse_thread_count() refuses.
int threads_from_environment();

}  // namespace olvadin::core
