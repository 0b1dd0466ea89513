#pragma once
// The request, answer and failure types of the HTTP layer under the vendor API clients.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::api::http {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A large raw download: guarded by a stall limit instead of a limit on the whole exchange.
  bool bulk_download = false;
  // A request that must outlast the usual limit on the whole exchange: it gets the long one.
  bool long_exchange = false;

  // Replaces every value of `name` (compared without case) with `value`.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    Builder,      // the request could not be built
    Connect,      // no connection (refused, name, TLS handshake or verification)
    Timeout,      // a time limit ran out
    Interrupted,  // the connection was reset, aborted or cut off before the end of the answer's head
    Redirect,     // too many redirects or a refused redirect
    Status,       // the status check found 400 to 599
    Body,         // the answer's body broke off
    Decode,       // the body is not the expected record
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;  // the HTTP client's description, ending with the URL
};

struct Transfer;  // the engine's state of one exchange

// The answer once its head has arrived; the body may still be on its way. Dropping an answer
// whose body has not been read cancels the rest of the exchange.
class HttpResponse {
 public:
  HttpResponse(std::shared_ptr<Transfer> transfer, long status, std::string url);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;
  ~HttpResponse();

  long status() const { return status_; }
  const std::string& url() const { return url_; }
  std::optional<std::string> header(std::string_view name) const;

  // Waits for the whole body. Fails with Kind::Body when the exchange breaks off.
  boost::asio::awaitable<std::expected<std::string, HttpError>> bytes();

 private:
  std::shared_ptr<Transfer> transfer_;
  long status_ = 0;
  std::string url_;
};

using Outcome = std::expected<HttpResponse, HttpError>;

// Whatever sends a request and gives back the head of its answer.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<Outcome> send(HttpRequest request) = 0;
};

}  // namespace halvern::api::http
