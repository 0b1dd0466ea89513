#pragma once
#include "commands/command_types.hpp"

namespace halvern::commands {

// Ends the session: the stored session is deleted first, the vendor told second, and the tokens
// in memory cleared only once the vendor has accepted the logout.
Outcome<void> sign_out_command(DbClientRef db_client, ApiClientRef api_client, AuthStateRef auth_state);
Outcome<void> sign_out(const db::DbClient& db_client, const api::ApiClient& api_client,
                       const state::AppAuthState& auth_state);

}  // namespace halvern::commands
