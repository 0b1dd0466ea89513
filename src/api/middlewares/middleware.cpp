/*
 * Runs the chain by index: send starts at 0, each middleware receives a Next pointing one further,
 * and the index equal to the middleware count reaches the transport.
 */
#include "api/middlewares/middleware.hpp"

namespace halvern::api {

boost::asio::awaitable<http::Outcome> Next::run(http::HttpRequest request) const {
  auto outcome = co_await client_->run_from(index_, std::move(request));
  co_return outcome;
}

boost::asio::awaitable<http::Outcome> MiddlewareClient::send(http::HttpRequest request) const {
  auto outcome = co_await run_from(0, std::move(request));
  co_return outcome;
}

boost::asio::awaitable<http::Outcome> MiddlewareClient::run_from(std::size_t index,
                                                                 http::HttpRequest request) const {
  if (index == middlewares_.size()) {
    auto outcome = co_await transport_->send(std::move(request));
    co_return outcome;
  }
  // With two middlewares, index 0 runs the first with Next(1), which runs the second with Next(2),
  // which reaches the transport.
  Next next(this, index + 1);
  Middleware& middleware = *middlewares_[index];
  auto outcome = co_await middleware.handle(std::move(request), next);
  co_return outcome;
}

}  // namespace halvern::api
