#pragma once
#include "commands/command_types.hpp"

namespace halvern::commands {

// Sets a new password at the vendor; the session and its tokens stay as they are.
Outcome<void> change_password_command(std::string new_password, ApiClientRef api_client,
                                      AuthStateRef auth_state);
Outcome<void> change_password(const std::string& new_password, const api::ApiClient& api_client);

}  // namespace halvern::commands
