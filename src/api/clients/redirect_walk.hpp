#pragma once
// The HTTP client's redirect walk. Redirects are followed here rather than by libcurl, so that each
// hop decides afresh what it may carry: the token headers and a request body go to the first
// request's origin only.
#include "api/clients/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace halvern::api::http {

// One request and its answer's head, without following redirects, within the time limit given.
using Exchange = std::function<boost::asio::awaitable<Outcome>(HttpRequest, std::chrono::milliseconds)>;

// Sends `request` through `exchange` and follows the redirects of its answers, up to 10, all of
// them within `time_limit`.
boost::asio::awaitable<Outcome> walk_redirects(HttpRequest request, std::chrono::milliseconds time_limit,
                                               Exchange exchange);

// Scheme, host and port (the scheme's default when none is written), in lower case, or nothing for
// a URL that does not parse.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace halvern::api::http
