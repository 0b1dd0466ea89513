#pragma once
#include "commands/command_types.hpp"

namespace halvern::commands {

// Removes an installation on request: the certificate from the store by the row's thumbprint, then
// the row. The vendor is not contacted.
Outcome<void> uninstall_cert_command(std::string cert_id, DbClientRef db_client, StoresRef stores,
                                     AuthStateRef auth_state);
Outcome<void> uninstall_cert(const std::string& cert_id, const db::DbClient& db_client,
                             const stores::StoresClient& stores);

}  // namespace halvern::commands
