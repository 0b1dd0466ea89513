#pragma once
// Sign-in, refresh and logout: sent once through the plain client, with no token header.
#include "api/api_error.hpp"
#include "api/clients/http_client.hpp"
#include "api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace halvern::api {

// How long the refresh may wait for its answer: `Long` (TimeLimits::long_exchange) where nobody
// waits on it; `Usual` (TimeLimits::exchange, what a sign-in gets) where someone does.
enum class ExchangeLimit { Usual, Long };

class AuthApiClient {
 public:
  AuthApiClient(std::string base_url, std::shared_ptr<http::Transport> client)
      : base_url(std::move(base_url)), client(std::move(client)) {}

  boost::asio::awaitable<std::expected<TokensDto, ApiError>> sign_in(SignInDto dto) const;
  boost::asio::awaitable<std::expected<void, ApiError>> sign_out(std::string refresh_token) const;
  boost::asio::awaitable<std::expected<TokensDto, ApiError>> refresh_token(
      std::string refresh_token, ExchangeLimit limit = ExchangeLimit::Long) const;

  std::string base_url;
  std::shared_ptr<http::Transport> client;

 private:
  // `long_exchange`: the request gets the client's long limit (TimeLimits::long_exchange).
  boost::asio::awaitable<std::expected<TokensDto, ApiError>> post_for_tokens(std::string operation,
                                                                             std::string path,
                                                                             std::string body,
                                                                             bool long_exchange) const;
};

}  // namespace halvern::api
