/*
 * Adds the crypto token header and holds its read guard until the rest of the chain returns.
 */
#include "api/middlewares/crypto_middleware.hpp"

#include "api/middlewares/token_header.hpp"

namespace halvern::api {

boost::asio::awaitable<http::Outcome> CryptoMiddleware::handle(http::HttpRequest request, Next next) {
  auto guard = co_await crypto_token_->read();
  // A missing or unusable token just leaves the header off.
  if (guard->has_value() && is_valid_header_value(**guard)) {
    request.set_header("X-Crypto-Token", **guard);
  }
  auto outcome = co_await next.run(std::move(request));
  guard.release();
  co_return outcome;
}

}  // namespace halvern::api
