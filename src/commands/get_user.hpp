#pragma once
#include "api/records.hpp"
#include "commands/command_types.hpp"

namespace halvern::commands {

// The signed-in user's record as the vendor knows it now.
Outcome<api::AppUserDto> get_user_command(ApiClientRef api_client, AuthStateRef auth_state);
Outcome<api::AppUserDto> get_user(const api::ApiClient& api_client);

}  // namespace halvern::commands
