// What the suites that run olvadin-cli as a process share.
#pragma once

#include <string>

namespace olvadin::testing {

// The variable that names the user's cache folder, where the program looks for its models and
// keeps its journals.
#ifdef _WIN32
inline constexpr const char* kCacheVariable = "LOCALAPPDATA";
#else
inline constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
#endif

// The program's standard streams with each CR LF as LF: the C runtime writes "\n" to a text
// stream as CR LF on Windows.
inline std::string stream_lines(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
    return text;
}

}  // namespace olvadin::testing
