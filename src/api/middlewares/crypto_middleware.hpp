#pragma once
// Adds `X-Crypto-Token: <crypto token>` from the session's lock, held like AuthMiddleware's. It runs
// inside AuthMiddleware, so its lock is taken while the access token's is held.
#include "api/middlewares/middleware.hpp"
#include "state/app_auth_state.hpp"

#include <memory>

namespace halvern::api {

class CryptoMiddleware final : public Middleware {
 public:
  explicit CryptoMiddleware(std::shared_ptr<state::TokenLock> crypto_token)
      : crypto_token_(std::move(crypto_token)) {}
  boost::asio::awaitable<http::Outcome> handle(http::HttpRequest request, Next next) override;

 private:
  std::shared_ptr<state::TokenLock> crypto_token_;
};

}  // namespace halvern::api
