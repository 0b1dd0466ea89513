#include "api/middlewares/auth_middleware.hpp"

#include "api/middlewares/token_header.hpp"

namespace halvern::api {

boost::asio::awaitable<http::Outcome> AuthMiddleware::handle(http::HttpRequest request, Next next) {
  auto guard = co_await token_->read();
  if (guard->has_value()) {
    std::string value = "Bearer " + **guard;
    // An unusable token is skipped silently; the vendor's refusal reports it.
    if (is_valid_header_value(value)) request.set_header("Authorization", std::move(value));
  }
  auto outcome = co_await next.run(std::move(request));
  guard.release();
  co_return outcome;
}

}  // namespace halvern::api
