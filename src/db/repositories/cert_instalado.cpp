/*
 * Stores and reads installed-certificate rows. Each repository method logs its input, then hands
 * pool.run a lambda that owns its arguments; the lambda fetches a cached statement from the
 * Connection, binds the numbered parameters, steps it, and maps rows through
 * CertInstalado::from_row. Inside the lambda every failure is a plain string. logged then turns a
 * failure into a DbError and writes one error line naming the method. read_all is shared by the
 * selects that return whole rows.
 */
#include "db/repositories/cert_instalado.hpp"

#include <spdlog/spdlog.h>

#include <string_view>

namespace halvern::db {
namespace {

// Parameters are bound by their "$n" names, so the numbers used in insert_cert must match these
// placeholders, not the column order alone.
constexpr std::string_view kInsertCert = R"(
            INSERT OR REPLACE INTO certificados_instalados (cert_id, thumbprint, subject, lifetime_secs, installed_at)
            VALUES ($1, $2, $3, $4, $5)
            )";

constexpr std::string_view kSelectByCertId = R"(
            SELECT cert_id, thumbprint, subject, lifetime_secs, installed_at
            FROM certificados_instalados WHERE cert_id = $1
            )";

// Has no ORDER BY, so callers get the ids in whatever order SQLite yields them.
constexpr std::string_view kSelectCertIds = "SELECT cert_id FROM certificados_instalados";

// SQLite reads installed_at (T or space, any fraction, Z or an offset) and compares whole UTC
// seconds; a text it cannot read gives NULL and the row is never selected.
constexpr std::string_view kSelectExpired = R"(
            SELECT cert_id, thumbprint, subject, lifetime_secs, installed_at
            FROM certificados_instalados
            WHERE datetime(installed_at, '+' || lifetime_secs || ' seconds') <= datetime('now')
            )";

// A cert_id with no row makes step report completion (false) with no error, which delete_cert
// treats as success.
constexpr std::string_view kDeleteCert = "DELETE FROM certificados_instalados WHERE cert_id = $1";

// Every method makes its awaitable in a statement of its own and then awaits it: g++ 12
// mishandles temporaries that live inside a co_await expression.

template <typename T>
std::expected<T, DbError> logged(std::expected<T, std::string> result, std::string_view operation) {
  // A failure keeps its text unchanged in the DbError and logs, for example,
  // "(CertInstaladoRepository::delete_cert) error: <text>". Successes pass through without a log
  // line here.
  if (!result) {
    spdlog::error("(CertInstaladoRepository::{}) error: {}", operation, result.error());
    return std::unexpected(DbError(result.error()));
  }
  // A void result has no value to move, so if constexpr picks an empty success instead of
  // dereferencing.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Steps until the statement reports it is done. An empty result gives an empty vector, and any
// step or decode error discards the rows collected so far.
std::expected<std::vector<CertInstalado>, std::string> read_all(Statement& stmt) {
  std::vector<CertInstalado> certs;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return certs;
    // from_row looks columns up by name, so any SELECT fed to read_all must name all five columns.
    auto cert = CertInstalado::from_row(stmt.row());
    if (!cert) return std::unexpected(cert.error());
    certs.push_back(std::move(*cert));
  }
}

}  // namespace

// Stops at the first column that is missing or has the wrong storage class. For example, a NULL
// subject fails with "...column \"subject\": mismatched types; expected TEXT, found NULL".
// installed_at is kept as text and is not parsed.
std::expected<CertInstalado, std::string> CertInstalado::from_row(const Row& row) {
  auto cert_id = row.text("cert_id");
  if (!cert_id) return std::unexpected(cert_id.error());
  auto thumbprint = row.text("thumbprint");
  if (!thumbprint) return std::unexpected(thumbprint.error());
  auto subject = row.text("subject");
  if (!subject) return std::unexpected(subject.error());
  auto lifetime_secs = row.int64("lifetime_secs");
  if (!lifetime_secs) return std::unexpected(lifetime_secs.error());
  auto installed_at = row.text("installed_at");
  if (!installed_at) return std::unexpected(installed_at.error());
  return CertInstalado{std::move(*cert_id), std::move(*thumbprint), std::move(*subject), *lifetime_secs,
                       std::move(*installed_at)};
}

boost::asio::awaitable<std::expected<void, DbError>> CertInstaladoRepository::insert_cert(CertInstalado cert) const {
  spdlog::info("(CertInstaladoRepository::insert_cert) cert_id={}", cert.cert_id);
  // The lambda takes ownership of the row, so the values it binds do not depend on the coroutine's
  // locals. bind_text copies the bytes into SQLite.
  auto query = pool.run([cert = std::move(cert)](Connection& db) -> std::expected<void, std::string> {
    auto stmt = db.prepare_cached(kInsertCert);
    if (!stmt) return std::unexpected(stmt.error());
    // The bind result already has the lambda's return type, so it is returned as is. In
    // get_by_cert_id the types differ and the error has to be rewrapped.
    if (auto b = stmt->bind_text(1, cert.cert_id); !b) return b;
    if (auto b = stmt->bind_text(2, cert.thumbprint); !b) return b;
    if (auto b = stmt->bind_text(3, cert.subject); !b) return b;
    if (auto b = stmt->bind_int64(4, cert.lifetime_secs); !b) return b;
    if (auto b = stmt->bind_text(5, cert.installed_at); !b) return b;
    // An INSERT produces no row, so only the error side of step matters here.
    auto done = stmt->step();
    if (!done) return std::unexpected(done.error());
    return {};
  });
  auto result = co_await std::move(query);
  co_return logged(std::move(result), "insert_cert");
}

boost::asio::awaitable<std::expected<std::optional<CertInstalado>, DbError>> CertInstaladoRepository::get_by_cert_id(
    std::string cert_id) const {
  spdlog::info("(CertInstaladoRepository::get_by_cert_id) cert_id={}", cert_id);
  auto query = pool.run(
      [cert_id = std::move(cert_id)](Connection& db) -> std::expected<std::optional<CertInstalado>, std::string> {
        auto stmt = db.prepare_cached(kSelectByCertId);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, cert_id); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        // A missing id is an empty optional, not an error. Only the first row is read, and the
        // statement is reset when stmt goes out of scope.
        if (!*row) return std::nullopt;
        auto cert = CertInstalado::from_row(stmt->row());
        if (!cert) return std::unexpected(cert.error());
        return std::move(*cert);
      });
  auto result = co_await std::move(query);
  co_return logged(std::move(result), "get_by_cert_id");
}

boost::asio::awaitable<std::expected<std::vector<std::string>, DbError>>
CertInstaladoRepository::get_installed_cert_ids() const {
  spdlog::info("(CertInstaladoRepository::get_installed_cert_ids) fetching installed cert ids");
  auto query = pool.run([](Connection& db) -> std::expected<std::vector<std::string>, std::string> {
    auto stmt = db.prepare_cached(kSelectCertIds);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> ids;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return ids;
      // A row whose cert_id is not TEXT (for example NULL) fails the whole list, not just that
      // row.
      auto id = stmt->row().text("cert_id");
      if (!id) return std::unexpected(id.error());
      ids.push_back(std::move(*id));
    }
  });
  auto result = co_await std::move(query);
  co_return logged(std::move(result), "get_installed_cert_ids");
}

boost::asio::awaitable<std::expected<std::vector<CertInstalado>, DbError>> CertInstaladoRepository::get_expired() const {
  spdlog::info("(CertInstaladoRepository::get_expired) fetching expired certs");
  auto query = pool.run([](Connection& db) -> std::expected<std::vector<CertInstalado>, std::string> {
    auto stmt = db.prepare_cached(kSelectExpired);
    if (!stmt) return std::unexpected(stmt.error());
    // Rows are filtered by kSelectExpired's date arithmetic inside SQLite. No clock or lifetime is
    // computed in C++.
    return read_all(*stmt);
  });
  auto result = co_await std::move(query);
  co_return logged(std::move(result), "get_expired");
}

boost::asio::awaitable<std::expected<void, DbError>> CertInstaladoRepository::delete_cert(std::string cert_id) const {
  spdlog::info("(CertInstaladoRepository::delete_cert) cert_id={}", cert_id);
  auto query = pool.run([cert_id = std::move(cert_id)](Connection& db) -> std::expected<void, std::string> {
    auto stmt = db.prepare_cached(kDeleteCert);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_text(1, cert_id); !b) return b;
    // The step value (false for a DELETE) is ignored; only a step error fails the call.
    auto done = stmt->step();
    if (!done) return std::unexpected(done.error());
    return {};
  });
  auto result = co_await std::move(query);
  co_return logged(std::move(result), "delete_cert");
}

}  // namespace halvern::db
