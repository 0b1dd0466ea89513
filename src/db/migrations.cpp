/*
 * Brings an SQLite database file up to the program's schema and records each applied step. The
 * entry points make sure the configuration folder exists and create a missing file in
 * write-ahead-log mode. `migrate` then checks the `schema_migrations` table against the given list
 * and applies only the versions not yet recorded. Every recorded version must still be in the list
 * with a byte-identical text. Each pending step runs in its own transaction together with its
 * bookkeeping row.
 */
#include "db/migrations.hpp"

#include "db/connection_text.hpp"
#include "db/sqlite_connection.hpp"
#include "platform/folders/config_folder.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <system_error>

namespace halvern::db {
namespace {

// These texts are recorded by digest in every migrated file: a changed byte stops the start.
constexpr std::string_view kCreateAuthSession = R"(
    CREATE TABLE IF NOT EXISTS auth_session (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        refresh_token TEXT NOT NULL,
        expires_at TEXT NOT NULL
    );
)";

constexpr std::string_view kCreateCertificadosInstalados = R"(
    CREATE TABLE IF NOT EXISTS certificados_instalados (
        cert_id TEXT PRIMARY KEY,
        hash TEXT NOT NULL,
        subject TEXT NOT NULL,
        lifetime_secs INTEGER NOT NULL DEFAULT 43200,
        installed_at TEXT NOT NULL
    );
)";

// Version 2's text cannot be edited to name the column `thumbprint`, because its digest is already
// recorded, so the rename is a migration of its own.
constexpr std::string_view kRenameHashToThumbprint =
    "ALTER TABLE certificados_instalados RENAME COLUMN hash TO thumbprint;";

// Applied in array order, not sorted by version, so the array must stay in ascending version
// order.
constexpr std::array<Migration, 3> kMigrations{{
    {1, "create_auth_session_table", kCreateAuthSession},
    {2, "create_certificados_instalados_table", kCreateCertificadosInstalados},
    {3, "rename_hash_to_thumbprint", kRenameHashToThumbprint},
}};

// `IF NOT EXISTS` lets this run at every start. `checksum` holds the 48 raw bytes from
// migration_checksum, and `execution_time` the duration in nanoseconds.
constexpr std::string_view kCreateBookkeeping = R"(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);
)";

// Wraps only the errors of `migrate`. Folder, open and create failures carry their own prefixes in
// migrate_database.
std::string migrate_failure(std::string_view detail) {
  return fmt::format("Falha ao migrar o banco de dados: {}", detail);
}

// Only for a file that does not exist yet. SQLite keeps WAL journal mode in the file itself, so
// later connections inherit it after this connection is dropped on return.
std::expected<void, std::string> create_wal_file(const std::string& path) {
  auto connection = Connection::open(path);
  if (!connection) return std::unexpected(connection.error());
  auto stmt = (*connection)->prepare_cached("PRAGMA journal_mode = WAL");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

// The migration's SQL and its bookkeeping row commit together or not at all, so a failed step
// leaves neither behind. The row is inserted with `execution_time` -1 and updated only after the
// commit. If that update fails, the migration stays applied and still shows -1.
std::expected<void, std::string> apply(Connection& db, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  if (auto begun = db.execute_script("BEGIN"); !begun) return begun;
  auto applied = [&]() -> std::expected<void, std::string> {
    if (auto ran = db.execute_script(std::string(m.sql)); !ran) return ran;
    auto insert = db.prepare_cached(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES ($1, $2, TRUE, $3, -1)");
    if (!insert) return std::unexpected(insert.error());
    if (auto b = insert->bind_int64(1, m.version); !b) return b;
    if (auto b = insert->bind_text(2, m.description); !b) return b;
    if (auto b = insert->bind_blob(3, migration_checksum(m.sql)); !b) return b;
    if (auto done = insert->step(); !done) return std::unexpected(done.error());
    return db.execute_script("COMMIT");
  }();
  // Any failure after BEGIN, including a failed COMMIT, is rolled back. The rollback's own error
  // is dropped so the migration's error is the one reported.
  if (!applied) {
    (void)db.execute_script("ROLLBACK");
    return std::unexpected(fmt::format("while executing migration {}: {}", m.version, applied.error()));
  }
  // Measured from before BEGIN, so it includes the commit. A step taking 2 ms is stored as
  // 2000000.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  auto update = db.prepare_cached("UPDATE schema_migrations SET execution_time = $1 WHERE version = $2");
  if (!update) return std::unexpected(update.error());
  if (auto b = update->bind_int64(1, elapsed.count()); !b) return b;
  if (auto b = update->bind_int64(2, m.version); !b) return b;
  if (auto done = update->step(); !done) return std::unexpected(done.error());
  return {};
}

// The checks run in this order, and each one stops the start before anything is applied: any row
// marked unsuccessful, any recorded version absent from `list`, any recorded version whose text
// has changed.
std::expected<void, std::string> migrate(Connection& db, std::span<const Migration> list) {
  if (auto created = db.execute_script(std::string(kCreateBookkeeping)); !created) return created;

  {
    auto dirty = db.prepare_cached("SELECT version FROM schema_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
    if (!dirty) return std::unexpected(dirty.error());
    auto row = dirty->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      // An unreadable version is reported as 0 rather than masking the partial-application error.
      const auto version = dirty->row().int64("version").value_or(0);
      return std::unexpected(fmt::format(
          "migration {} is partially applied; fix and remove row from `schema_migrations` table", version));
    }
  }

  // Ordered by version, so the first unknown version found is the lowest.
  std::map<std::int64_t, std::string> recorded;
  {
    auto applied = db.prepare_cached("SELECT version, checksum FROM schema_migrations ORDER BY version");
    if (!applied) return std::unexpected(applied.error());
    for (;;) {
      auto row = applied->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto version = applied->row().int64("version");
      if (!version) return std::unexpected(version.error());
      auto checksum = applied->row().blob("checksum");
      if (!checksum) return std::unexpected(checksum.error());
      recorded.emplace(*version, std::move(*checksum));
    }
  }

  // A file written by a build with more migrations is refused rather than run with an older
  // schema.
  for (const auto& [version, checksum] : recorded) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
    if (!known) {
      return std::unexpected(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
    }
  }
  for (const auto& m : list) {
    if (auto found = recorded.find(m.version); found != recorded.end()) {
      if (found->second != migration_checksum(m.sql)) {
        return std::unexpected(fmt::format("migration {} was previously applied but has been modified", m.version));
      }
    }
  }
  // Versions already recorded are skipped. The first failing step ends the run and leaves the
  // earlier steps committed.
  for (const auto& m : list) {
    if (recorded.contains(m.version)) continue;
    if (auto done = apply(db, m); !done) return done;
  }
  return {};
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

// Raw digest bytes, which may include zeros, kept in a std::string so they compare byte for byte
// with the stored blob.
std::string migration_checksum(std::string_view sql) {
  std::string digest(SHA384_DIGEST_LENGTH, '\0');
  SHA384(reinterpret_cast<const unsigned char*>(sql.data()), sql.size(), reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::expected<void, std::string> migrate_database(const std::filesystem::path& config_folder,
                                                  std::span<const Migration> list) {
  if (auto created = platform::create_config_folder(config_folder); !created) {
    return std::unexpected(fmt::format("Falha ao criar diretório de configuração: {}", created.error()));
  }
  const std::string path = (config_folder / kDatabaseFileName).string();

  std::error_code ec;
  // A failed existence check is an error rather than "missing", so an unreadable folder never
  // leads to creating a new file.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(fmt::format("Falha ao abrir o banco de dados: {}", ec.message()));
  if (!exists) {
    if (auto made = create_wal_file(path); !made) {
      return std::unexpected(fmt::format("Falha ao criar o banco de dados: {}", made.error()));
    }
  }

  auto connection = Connection::open(path);
  if (!connection) return std::unexpected(fmt::format("Falha ao abrir o banco de dados: {}", connection.error()));
  if (auto done = migrate(**connection, list); !done) return std::unexpected(migrate_failure(done.error()));
  return {};
}

std::expected<void, std::string> run_schema_step() {
  auto folder = platform::resolve_config_folder();
  if (!folder) {
    return std::unexpected(
        fmt::format("Falha ao resolver o diretório de configuração do aplicativo: {}", folder.error()));
  }
  return migrate_database(*folder);
}

}  // namespace halvern::db
