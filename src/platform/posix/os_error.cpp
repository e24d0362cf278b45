#include "platform/os_error.h"

#include <cerrno>

namespace olvadin::platform {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string error_text(std::error_code code) { return code.message(); }

}  // namespace olvadin::platform
