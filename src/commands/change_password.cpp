/*
 * change_password_command first awaits require_session, so without a session the vendor is never
 * called. change_password then forwards the new password to the vendor's user client and turns an
 * API error into its text.
 */
#include "commands/change_password.hpp"

namespace halvern::commands {

Outcome<void> change_password(const std::string& new_password, const api::ApiClient& api_client) {
  auto changed = co_await api_client.user.change_password(new_password);
  if (!changed) co_return std::unexpected(api::to_string(changed.error()));
  co_return std::expected<void, std::string>{};
}

Outcome<void> change_password_command(std::string new_password, ApiClientRef api_client,
                                      AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await change_password(new_password, *api_client);
  co_return result;
}

}  // namespace halvern::commands
