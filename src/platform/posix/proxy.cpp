#include "platform/proxy.h"

namespace olvadin::platform {

// Desktops on Linux hand their proxy to programs through the environment, which the download
// library reads itself.
std::optional<std::string> system_proxy_for(const std::string&) { return std::nullopt; }

}  // namespace olvadin::platform
