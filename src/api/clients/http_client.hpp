#pragma once
// The plain HTTP client: HTTP/1.1 and HTTP/2 over TLS on libcurl, driven by the one engine thread
// and awaited from coroutines. Every request carries `Accept: */*`, no user agent and asks for no
// compression; redirects are followed up to 10 times, the token headers and request bodies only
// within the first request's origin; server certificates are verified against the system trust
// store (plus one extra CA file where the build gives one); proxies come from curl's environment
// variables and, failing those, from the desktop's settings.
#include "api/clients/http_types.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace halvern::api::http {

struct TimeLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole exchange of a JSON request, from sending to the last byte of the body.
  std::chrono::milliseconds exchange{std::chrono::seconds(30)};
  // The same for a request marked `long_exchange`: the background token refresh, which a vendor may
  // complete late after having rotated the token already; giving up early would lose the session.
  std::chrono::milliseconds long_exchange{std::chrono::seconds(120)};
  // A bulk download fails when it stays below `stall_bytes_per_second` for `stall_time`.
  std::size_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{30};
};

struct HttpClientOptions {
  std::string extra_ca_file;  // empty: the system trust store alone
  TimeLimits limits;
  // Every request on a new connection, for requests sent exactly once: a pooled connection that
  // turns out dead would fail them, where a fresh one serves.
  bool fresh_connection_per_request = false;
};

class TlsTrust;  // the extra CA certificates, loaded once

class HttpClient final : public Transport {
 public:
  // Fails only when the TLS layer cannot be set up (the extra CA file cannot be read).
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});

  // Each call sends the request once per hop: a connection that dies fails the call, it is never
  // sent again behind the caller's back. Credential headers and a body reach the request's own origin
  // only: a redirect that would take a body elsewhere fails the call.
  boost::asio::awaitable<Outcome> send(HttpRequest request) override;

  HttpClient(HttpClientOptions options, std::shared_ptr<TlsTrust> trust);

 private:
  // One request and its answer's head, without following redirects.
  boost::asio::awaitable<Outcome> exchange(HttpRequest request, std::chrono::milliseconds time_limit);

  HttpClientOptions options_;
  std::shared_ptr<TlsTrust> trust_;
};

}  // namespace halvern::api::http
