/*
 * Removes an installed certificate after require_session succeeds. The row for the id is looked
 * up, the store entry is removed by the row's thumbprint, and only then is the row deleted.
 */
#include "commands/uninstall_cert.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace halvern::commands {

Outcome<void> uninstall_cert(const std::string& cert_id, const db::DbClient& db_client,
                             const stores::StoresClient& stores) {
  spdlog::info("(uninstall_cert_command) cert_id={}", cert_id);
  auto row = co_await db_client.cert_instalado_repo.get_by_cert_id(cert_id);
  if (!row) co_return std::unexpected(db::to_string(row.error()));
  // The outer check is a database failure; the inner one is a lookup that found no row, which gets
  // its own message naming the id.
  if (!*row) co_return std::unexpected(fmt::format("Certificado '{}' não encontrado no banco de dados", cert_id));

  // A failed removal keeps the row: the certificate still shows as installed.
  auto removed = stores.uninstall((*row)->thumbprint);
  if (!removed) co_return std::unexpected(std::move(removed.error()));

  // If deleting the row fails, the certificate is already gone from the store.
  auto deleted = co_await db_client.cert_instalado_repo.delete_cert(cert_id);
  if (!deleted) co_return std::unexpected(db::to_string(deleted.error()));

  spdlog::info("(uninstall_cert_command) cert_id={} desinstalado com sucesso", cert_id);
  co_return std::expected<void, std::string>{};
}

Outcome<void> uninstall_cert_command(std::string cert_id, DbClientRef db_client, StoresRef stores,
                                     AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await uninstall_cert(cert_id, *db_client, *stores);
  co_return result;
}

}  // namespace halvern::commands
