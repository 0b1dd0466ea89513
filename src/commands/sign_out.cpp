/*
 * sign_out_command requires a session. sign_out then deletes the stored session, and that deletion
 * yields the refresh token sent to the vendor's logout.
 */
#include "commands/sign_out.hpp"

namespace halvern::commands {

Outcome<void> sign_out(const db::DbClient& db_client, const api::ApiClient& api_client,
                       const state::AppAuthState& auth_state) {
  auto refresh_token = co_await db_client.auth_session_repo.delete_session();
  if (!refresh_token) co_return std::unexpected(db::to_string(refresh_token.error()));

  auto logged_out = co_await api_client.auth.sign_out(std::move(*refresh_token));
  // A refused logout returns here with the row already deleted and the tokens in memory left in
  // place.
  if (!logged_out) co_return std::unexpected(api::to_string(logged_out.error()));

  co_await auth_state.replace_session(std::nullopt, std::nullopt);
  co_return std::expected<void, std::string>{};
}

Outcome<void> sign_out_command(DbClientRef db_client, ApiClientRef api_client, AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await sign_out(*db_client, *api_client, *auth_state);
  co_return result;
}

}  // namespace halvern::commands
