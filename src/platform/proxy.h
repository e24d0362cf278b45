// The proxy that the user's system settings name for an address. Offices often route the web
// through one that only Windows' own settings know of; environment variables (HTTPS_PROXY,
// ...) are the download library's own business and are not read here.
#pragma once

#include <optional>
#include <string>

namespace olvadin::platform {

// "host:port" (or a proxy URL) for `url`, nullopt for a direct connection or where the system
// keeps no such settings.
std::optional<std::string> system_proxy_for(const std::string& url);

}  // namespace olvadin::platform
