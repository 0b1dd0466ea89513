/*
 * Assembles the single ApiClient from three clients that share one base URL. The auth client gets
 * a plain transport, while the cert and user clients each get their own set of session clients
 * built on the same two token locks. Creation stops at the first client that fails to build and
 * returns that client's error text.
 */
#include "api/clients/api_client.hpp"

namespace halvern::api {

std::expected<std::shared_ptr<ApiClient>, std::string> ApiClient::create(std::string base_url,
                                                                        std::shared_ptr<state::TokenLock> access,
                                                                        std::shared_ptr<state::TokenLock> crypto,
                                                                        ApiClientOptions options) {
  const http::HttpClientOptions http_options{options.extra_ca_file, options.limits};
  RetryPolicy retry;
  retry.min_interval = options.retry_base_interval;

  // The authentication requests are sent exactly once, so they never ride a reused connection.
  http::HttpClientOptions once_options = http_options;
  // Only the auth transport is forced onto fresh connections. The session clients keep whatever
  // connection setting http_options carries.
  once_options.fresh_connection_per_request = true;
  auto plain = http::HttpClient::create(once_options);
  if (!plain) return std::unexpected(plain.error());
  // The locks are copied for this call and moved into the next one, so both session-client sets
  // hold the very same two locks.
  auto cert_clients = make_session_clients(access, crypto, http_options, retry);
  if (!cert_clients) return std::unexpected(cert_clients.error());
  auto user_clients = make_session_clients(std::move(access), std::move(crypto), http_options, retry);
  if (!user_clients) return std::unexpected(user_clients.error());

  return std::make_shared<ApiClient>(ApiClient{
      AuthApiClient(base_url, std::move(*plain)),
      CertApiClient(base_url, std::move(*cert_clients)),
      UserApiClient(std::move(base_url), std::move(*user_clients)),
  });
}

}  // namespace halvern::api
