/*
 * Installs one vendor certificate after require_session succeeds. The id is checked, then the
 * record, password and file are fetched from the vendor in that order. The file is written to a
 * uniquely named temporary file and imported into the store, and the temporary file is removed.
 * Finally a row with the thumbprint and a 43200-second lifetime is inserted. Any failing step
 * returns its error text and skips the steps after it.
 */
#include "commands/install_cert.hpp"

#include "platform/folders/user_temp_files.hpp"
#include "util/rfc3339.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <span>

namespace halvern::commands {
namespace {

// Each installation writes a name of its own, "<id>.<16 hex>.pfx", so two installations of the
// same id at once never delete or overwrite each other's file.
std::expected<std::string, std::string> temp_file_name(std::string_view cert_id) {
  // Eight random bytes give 16 hex characters, so id "abc" becomes a name of the form "abc.<16
  // hex>.pfx".
  std::array<unsigned char, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected(std::string("Falha ao gerar um nome para o arquivo temporário"));
  }
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  return fmt::format("{}.{}.pfx", cert_id, suffix);
}

}  // namespace

// Checked before the id is used in a file name: "a..b" and "x/y" are refused, while "a.b" passes.
bool is_safe_cert_id(std::string_view cert_id) {
  if (cert_id.empty() || cert_id == ".") return false;
  return cert_id.find_first_of("/\\:") == std::string_view::npos &&
         cert_id.find("..") == std::string_view::npos;
}

Outcome<void> install_cert(const std::string& cert_id, const api::ApiClient& api_client,
                           const db::DbClient& db_client, const stores::StoresClient& stores) {
  spdlog::info("(install_cert_command) cert_id={}", cert_id);
  if (!is_safe_cert_id(cert_id)) {
    co_return std::unexpected(fmt::format("Identificador de certificado inválido: '{}'", cert_id));
  }

  auto record = co_await api_client.cert.get_certificado(cert_id);
  if (!record) co_return std::unexpected(api::to_string(record.error()));
  auto password = co_await api_client.cert.get_certificado_password(cert_id);
  if (!password) co_return std::unexpected(api::to_string(password.error()));
  auto file = co_await api_client.cert.download_certificado_file(cert_id);
  if (!file) co_return std::unexpected(api::to_string(file.error()));

  auto name = temp_file_name(cert_id);
  if (!name) co_return std::unexpected(std::move(name.error()));
  const std::string file_name = std::move(*name);
  auto path = platform::write_user_temp_file(file_name, std::as_bytes(std::span(file->data(), file->size())));
  // The downloaded bytes are cleared once written, whether or not the write succeeded.
  file->clear();
  if (!path) co_return std::unexpected(std::move(path.error()));

  // The temporary file is removed before the import's result is checked, so it goes whether the
  // import failed or not.
  auto thumbprint = stores.install(*path, password->password);
  (void)platform::remove_user_temp_file(file_name);  // a failed deletion changes nothing
  if (!thumbprint) co_return std::unexpected(std::move(thumbprint.error()));

  // The row takes the id and subject from the vendor's record rather than the requested id;
  // installed_at is the current time at nanosecond precision.
  db::CertInstalado row{
      .cert_id = std::move(record->id),
      .thumbprint = std::move(*thumbprint),
      .subject = std::move(record->subject),
      .lifetime_secs = kInstallationLifetimeSecs,
      .installed_at = util::format_rfc3339(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
  };
  auto inserted = co_await db_client.cert_instalado_repo.insert_cert(std::move(row));
  if (!inserted) co_return std::unexpected(db::to_string(inserted.error()));

  spdlog::info("(install_cert_command) cert_id={} installed successfully", cert_id);
  co_return std::expected<void, std::string>{};
}

Outcome<void> install_cert_command(std::string cert_id, ApiClientRef api_client, DbClientRef db_client,
                                   StoresRef stores, AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await install_cert(cert_id, *api_client, *db_client, *stores);
  co_return result;
}

}  // namespace halvern::commands
