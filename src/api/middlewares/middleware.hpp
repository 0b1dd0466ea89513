#pragma once
// The middleware chain: each middleware gets the request and the rest of the chain, may change the
// request, hands it on and returns what the rest returns. The innermost link is the transport.
#include "api/clients/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace halvern::api {

class MiddlewareClient;

// The rest of the chain after one middleware.
class Next {
 public:
  Next(const MiddlewareClient* client, std::size_t index) : client_(client), index_(index) {}
  boost::asio::awaitable<http::Outcome> run(http::HttpRequest request) const;

 private:
  const MiddlewareClient* client_;
  std::size_t index_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<http::Outcome> handle(http::HttpRequest request, Next next) = 0;
};

// An HTTP client with middlewares, outermost first. Shared by every request of its owner.
class MiddlewareClient {
 public:
  MiddlewareClient(std::shared_ptr<http::Transport> transport,
                   std::vector<std::shared_ptr<Middleware>> middlewares)
      : transport_(std::move(transport)), middlewares_(std::move(middlewares)) {}

  boost::asio::awaitable<http::Outcome> send(http::HttpRequest request) const;

 private:
  friend class Next;
  boost::asio::awaitable<http::Outcome> run_from(std::size_t index, http::HttpRequest request) const;

  std::shared_ptr<http::Transport> transport_;
  std::vector<std::shared_ptr<Middleware>> middlewares_;
};

}  // namespace halvern::api
