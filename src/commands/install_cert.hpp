#pragma once
#include "commands/command_types.hpp"

#include <string_view>

namespace halvern::commands {

inline constexpr std::int64_t kInstallationLifetimeSecs = 43200;

// Whether an id may name a file in the temporary folder: not empty, not ".", and without "/",
// "\", ":" or "..".
bool is_safe_cert_id(std::string_view cert_id);

// Installs one of the vendor's certificates for 12 hours: record, password and file from the
// vendor, the file imported into the user's store through a temporary file, the installation
// recorded.
Outcome<void> install_cert_command(std::string cert_id, ApiClientRef api_client, DbClientRef db_client,
                                   StoresRef stores, AuthStateRef auth_state);
Outcome<void> install_cert(const std::string& cert_id, const api::ApiClient& api_client,
                           const db::DbClient& db_client, const stores::StoresClient& stores);

}  // namespace halvern::commands
