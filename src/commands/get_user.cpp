/*
 * get_user_command awaits require_session, then get_user asks the vendor for the current user and
 * turns an API error into its text. Without a session the vendor is not called.
 */
#include "commands/get_user.hpp"

namespace halvern::commands {

Outcome<api::AppUserDto> get_user(const api::ApiClient& api_client) {
  auto user = co_await api_client.user.get_me();
  if (!user) co_return std::unexpected(api::to_string(user.error()));
  co_return std::move(*user);
}

Outcome<api::AppUserDto> get_user_command(ApiClientRef api_client, AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await get_user(*api_client);
  co_return result;
}

}  // namespace halvern::commands
