#pragma once
// The desktop's proxy settings (GIO's GProxyResolver), consulted when none of curl's proxy
// environment variables is set; curl applies those itself.
#include <optional>
#include <string>

namespace halvern::api::http {

// The proxy URI for `url` ("http://host:port", "socks5://..."), or nullopt to go direct or to let
// curl's environment variables decide.
std::optional<std::string> desktop_proxy_for(const std::string& url);

}  // namespace halvern::api::http
