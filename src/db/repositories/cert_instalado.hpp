#pragma once
// The installed certificates (table certificados_instalados), one row per certificate id.
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace halvern::db {

struct CertInstalado {
  std::string cert_id;
  std::string thumbprint;
  std::string subject;
  std::int64_t lifetime_secs = 0;
  std::string installed_at;  // UTC, RFC 3339

  // By column name: cert_id, thumbprint, subject (text), lifetime_secs (integer), installed_at (text).
  static std::expected<CertInstalado, std::string> from_row(const Row& row);
  bool operator==(const CertInstalado&) const = default;
};

class CertInstaladoRepository {
 public:
  explicit CertInstaladoRepository(Pool pool) : pool(std::move(pool)) {}

  // Replaces a row of the same id.
  boost::asio::awaitable<std::expected<void, DbError>> insert_cert(CertInstalado cert) const;
  boost::asio::awaitable<std::expected<std::optional<CertInstalado>, DbError>> get_by_cert_id(
      std::string cert_id) const;
  boost::asio::awaitable<std::expected<std::vector<std::string>, DbError>> get_installed_cert_ids() const;
  // The rows whose lifetime has run out by SQLite's clock; rows whose instant SQLite cannot read
  // are never listed.
  boost::asio::awaitable<std::expected<std::vector<CertInstalado>, DbError>> get_expired() const;
  // Deleting an id that has no row succeeds.
  boost::asio::awaitable<std::expected<void, DbError>> delete_cert(std::string cert_id) const;

  Pool pool;
};

}  // namespace halvern::db
