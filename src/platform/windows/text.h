// Text between Windows' wide (UTF-16) calls and the UTF-8 used everywhere else in the program.
// Always through UTF-8 itself: the ANSI code page cannot hold every file name (a Japanese one
// on a Western system, say). Defined in os_error.cpp.
#pragma once

#include <string>
#include <string_view>

namespace olvadin::platform::windows {

std::string utf8_of(std::wstring_view wide);
std::wstring wide_of(std::string_view utf8);

}  // namespace olvadin::platform::windows
