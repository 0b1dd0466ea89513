#pragma once
// The signed-in user's requests: read the account, change the password.
#include "api/api_error.hpp"
#include "api/clients/session_request.hpp"
#include "api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace halvern::api {

class UserApiClient {
 public:
  UserApiClient(std::string base_url, SessionClients clients)
      : base_url(std::move(base_url)),
        client(std::move(clients.client)),
        crypto_client(std::move(clients.crypto_client)) {}

  // GET /app/user/me through `client`.
  boost::asio::awaitable<std::expected<AppUserDto, ApiError>> get_me() const;
  // PUT /app/user/pass-change through `crypto_client`; the answer's body is not read.
  boost::asio::awaitable<std::expected<void, ApiError>> change_password(std::string new_password) const;

  std::string base_url;
  std::shared_ptr<MiddlewareClient> client;
  std::shared_ptr<MiddlewareClient> crypto_client;
};

}  // namespace halvern::api
