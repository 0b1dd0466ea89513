/*
 * Signs in through the vendor and takes the refresh token's exp as the session's expiry. It stores
 * the refresh token with that expiry, holds the access and crypto tokens in memory, and fetches
 * the user. sign_in_command asks for no existing session.
 */
#include "commands/sign_in.hpp"

#include "api/token_expiry.hpp"

namespace halvern::commands {

Outcome<api::AppUserDto> sign_in(const api::SignInDto& dto, const api::ApiClient& api_client,
                                 const db::DbClient& db_client, const state::AppAuthState& auth_state) {
  auto tokens = co_await api_client.auth.sign_in(dto);
  if (!tokens) co_return std::unexpected(api::to_string(tokens.error()));

  // An unreadable refresh token stops the sign-in before anything is stored or replaced.
  auto expires_at = api::extract_token_expiry(tokens->refreshToken);
  if (!expires_at) co_return std::unexpected(std::move(expires_at.error()));

  auto stored = co_await db_client.auth_session_repo.upsert_session(tokens->refreshToken, *expires_at);
  if (!stored) co_return std::unexpected(db::to_string(stored.error()));

  co_await auth_state.replace_session(std::move(tokens->accessToken), std::move(tokens->cryptoToken));

  // A failure here leaves the new session in force: the tokens and the row stay.
  auto user = co_await api_client.user.get_me();
  if (!user) co_return std::unexpected(api::to_string(user.error()));
  co_return std::move(*user);
}

Outcome<api::AppUserDto> sign_in_command(api::SignInDto dto, ApiClientRef api_client, DbClientRef db_client,
                                         AuthStateRef auth_state) {
  auto result = co_await sign_in(dto, *api_client, *db_client, *auth_state);
  co_return result;
}

}  // namespace halvern::commands
