/*
 * Builds the two middleware clients a session sub-client uses, each over a separately created HTTP
 * client so the two never share one; if either creation fails, its error text is returned and no
 * SessionClients is built.
 */
#include "api/clients/session_request.hpp"

#include "api/clients/http_client.hpp"
#include "api/middlewares/auth_middleware.hpp"
#include "api/middlewares/crypto_middleware.hpp"

namespace halvern::api {

std::expected<SessionClients, std::string> make_session_clients(std::shared_ptr<state::TokenLock> access,
                                                                std::shared_ptr<state::TokenLock> crypto,
                                                                const http::HttpClientOptions& http_options,
                                                                const RetryPolicy& retry) {
  auto plain = http::HttpClient::create(http_options);
  if (!plain) return std::unexpected(plain.error());
  // Retry is outermost, so each repeated attempt passes through AuthMiddleware again and reads the
  // access token afresh.
  auto client = std::make_shared<MiddlewareClient>(
      *plain, std::vector<std::shared_ptr<Middleware>>{std::make_shared<RetryMiddleware>(retry),
                                                       std::make_shared<AuthMiddleware>(access)});
  auto plain_for_crypto = http::HttpClient::create(http_options);
  if (!plain_for_crypto) return std::unexpected(plain_for_crypto.error());
  // Same order as above, with CryptoMiddleware added last, next to the transport.
  auto crypto_client = std::make_shared<MiddlewareClient>(
      *plain_for_crypto,
      std::vector<std::shared_ptr<Middleware>>{std::make_shared<RetryMiddleware>(retry),
                                               std::make_shared<AuthMiddleware>(access),
                                               std::make_shared<CryptoMiddleware>(crypto)});
  return SessionClients{std::move(client), std::move(crypto_client)};
}

}  // namespace halvern::api
