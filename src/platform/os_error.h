// What the operating system said when a call failed, as one exception the layers above turn
// into a message of their own (they know which file and which task it was about).
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace olvadin::platform {

class OsError : public std::runtime_error {
public:
    OsError(std::error_code code, const std::string& what) : std::runtime_error(what), code_(code) {}
    std::error_code code() const { return code_; }

private:
    std::error_code code_;
};

// The calling thread's last error (errno, or GetLastError on Windows) as an error code.
std::error_code last_error();
// A code's text in the system's words.
std::string error_text(std::error_code code);

}  // namespace olvadin::platform
