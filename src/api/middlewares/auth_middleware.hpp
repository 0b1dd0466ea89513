#pragma once
// Adds `Authorization: Bearer <access token>` from the session's lock. The read lock is held from
// reading the token until the head of the answer (or a failure) has come back, so a token writer
// waits for the attempts in flight and attempts that start after it see the new token.
#include "api/middlewares/middleware.hpp"
#include "state/app_auth_state.hpp"

#include <memory>

namespace halvern::api {

class AuthMiddleware final : public Middleware {
 public:
  explicit AuthMiddleware(std::shared_ptr<state::TokenLock> token) : token_(std::move(token)) {}
  boost::asio::awaitable<http::Outcome> handle(http::HttpRequest request, Next next) override;

 private:
  std::shared_ptr<state::TokenLock> token_;
};

}  // namespace halvern::api
