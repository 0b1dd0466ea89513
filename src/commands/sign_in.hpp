#pragma once
#include "api/records.hpp"
#include "commands/command_types.hpp"

namespace halvern::commands {

// Opens a session: the vendor's tokens, the refresh token stored with its expiry, the access and
// crypto tokens held; answers the signed-in user. A session held before is simply replaced.
Outcome<api::AppUserDto> sign_in_command(api::SignInDto dto, ApiClientRef api_client, DbClientRef db_client,
                                         AuthStateRef auth_state);
Outcome<api::AppUserDto> sign_in(const api::SignInDto& dto, const api::ApiClient& api_client,
                                 const db::DbClient& db_client, const state::AppAuthState& auth_state);

}  // namespace halvern::commands
