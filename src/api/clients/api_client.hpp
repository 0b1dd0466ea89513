#pragma once
// The program's one handle to the vendor API: `auth` (plain client), `cert` and `user` (retry +
// bearer token, and retry + bearer + crypto token). Built once by the setup hook on the two token
// locks of AppAuthState (the same locks, not copies). Nothing connects at creation.
#include "api/clients/auth.hpp"
#include "api/clients/cert.hpp"
#include "api/clients/http_client.hpp"
#include "api/clients/user.hpp"
#include "api/middlewares/retry_middleware.hpp"
#include "state/app_auth_state.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace halvern::api {

struct ApiClientOptions {
  // The first retry interval; the program keeps the default of 1 s (tests shorten it).
  std::chrono::nanoseconds retry_base_interval = std::chrono::seconds(1);
  // Development and test builds: one more trusted CA file beside the system trust store.
  std::string extra_ca_file;
  http::TimeLimits limits;
};

struct ApiClient {
  AuthApiClient auth;
  CertApiClient cert;
  UserApiClient user;

  // Fails only when the TLS layer cannot be set up (an extra CA file that cannot be read).
  static std::expected<std::shared_ptr<ApiClient>, std::string> create(std::string base_url,
                                                                       std::shared_ptr<state::TokenLock> access,
                                                                       std::shared_ptr<state::TokenLock> crypto,
                                                                       ApiClientOptions options = {});
};

}  // namespace halvern::api
