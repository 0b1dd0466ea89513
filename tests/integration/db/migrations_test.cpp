/*
 * Tests the schema step, which creates the configuration folder and database file and applies the
 * numbered migrations, recording each in schema_migrations with description, success flag,
 * checksum and run time. run_schema_step resolves the folder from the environment TempHome sets,
 * while migrate_database takes the folder and optionally a list to apply in place of the built-in
 * migrations. The checks read the file through the raw query helper and cover first and repeat
 * starts, an upgrade from version 2, refusal on altered bookkeeping, rollback of a failing
 * migration and a folder that cannot be made.
 */
#include "db/migrations.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include <vector>

namespace halvern::db {
namespace {

using testing::TempHome;
using testing::exec;
using testing::query;

// The database file sits directly in the configuration folder under this name.
std::filesystem::path db_file(const TempHome& home) { return home.config_folder() / "halvern.db"; }

TEST(SchemaStep, FirstStartCreatesFolderWalFileAndThreeBookkeepingRows) {
  TempHome home;
  ASSERT_FALSE(std::filesystem::exists(home.config_folder()));
  ASSERT_TRUE(run_schema_step().has_value());

  EXPECT_TRUE(std::filesystem::is_directory(home.config_folder()));
  // A newly created file is put in WAL mode.
  EXPECT_EQ(query(db_file(home), "PRAGMA journal_mode")[0][0], "wal");
  // execution_time >= 0 reads as 1 when true, and each checksum is 48 bytes long.
  const auto rows = query(db_file(home),
                          "SELECT version, description, success, length(checksum), execution_time >= 0 "
                          "FROM schema_migrations ORDER BY version");
  const std::vector<std::vector<std::string>> expected{
      {"1", "create_auth_session_table", "1", "48", "1"},
      {"2", "create_certificados_instalados_table", "1", "48", "1"},
      {"3", "rename_hash_to_thumbprint", "1", "48", "1"},
  };
  EXPECT_EQ(rows, expected);
  // Each recorded checksum equals migration_checksum of that migration's SQL, so editing a
  // migration's text changes what a later start expects.
  for (const auto& m : migrations()) {
    const auto recorded = query(db_file(home), "SELECT checksum FROM schema_migrations WHERE version = " +
                                                   std::to_string(m.version));
    EXPECT_EQ(recorded[0][0], migration_checksum(m.sql)) << m.version;
  }
  EXPECT_EQ(query(db_file(home), "SELECT count(*) FROM auth_session")[0][0], "0");
  // After migration 3 the second column is thumbprint, in table order by cid.
  EXPECT_EQ(query(db_file(home), "SELECT name FROM pragma_table_info('certificados_instalados') ORDER BY cid"),
            (std::vector<std::vector<std::string>>{{"cert_id"}, {"thumbprint"}, {"subject"}, {"lifetime_secs"},
                                                   {"installed_at"}}));
}

TEST(SchemaStep, SecondStartChangesNothing) {
  TempHome home;
  ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
  // A session row written between starts must survive the second run.
  exec(db_file(home), "INSERT INTO auth_session VALUES (1, 'r', 'e')");
  const auto before = query(db_file(home), "SELECT * FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
  EXPECT_EQ(query(db_file(home), "SELECT * FROM schema_migrations ORDER BY version"), before);
  EXPECT_EQ(query(db_file(home), "SELECT refresh_token FROM auth_session")[0][0], "r");
}

TEST(SchemaStep, FileAtVersionTwoGetsVersionThreeAndKeepsItsRows) {
  TempHome home;
  const auto all = migrations();
  // Only the first two migrations, so the table still has the column hash used by the insert
  // below.
  ASSERT_TRUE(migrate_database(home.config_folder(), all.first(2)).has_value());
  exec(db_file(home), "INSERT INTO certificados_instalados (cert_id, hash, subject, lifetime_secs, installed_at) "
                      "VALUES ('c1', 'ABCDEF', 'CN=x', 43200, '2024-05-01T10:20:30+00:00')");
  // The full list adds only migration 3, and the row's value moves with the renamed column.
  ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
  EXPECT_EQ(query(db_file(home), "SELECT cert_id, thumbprint FROM certificados_instalados"),
            (std::vector<std::vector<std::string>>{{"c1", "ABCDEF"}}));
  EXPECT_EQ(query(db_file(home), "SELECT count(*) FROM schema_migrations")[0][0], "3");
}

// A file that already exists in rollback-journal mode stays "delete"; WAL is set for new files,
// not forced on existing ones.
TEST(SchemaStep, ExistingFileKeepsItsJournalMode) {
  TempHome home;
  std::filesystem::create_directories(home.config_folder());
  {
    // A file made elsewhere in rollback-journal mode.
    std::filesystem::path path = db_file(home);
    sqlite3* handle = nullptr;
    sqlite3_open(path.c_str(), &handle);
    sqlite3_exec(handle, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
  }
  ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
  EXPECT_EQ(query(db_file(home), "PRAGMA journal_mode")[0][0], "delete");
}

// prepare damages a migrated file before the second run; change_text gives that run a first
// migration whose SQL has a trailing space, so its checksum no longer matches the recorded one.
struct StopCase {
  const char* name;
  void (*prepare)(const std::filesystem::path& db);
  bool change_text;
};

// A recorded version beyond the list, a row with success false, or a checksum mismatch each stop
// the run with the same prefix and leave the bookkeeping rows as they were.
TEST(SchemaStep, StartStopsOnBadBookkeepingOrSchema) {
  const StopCase cases[] = {
      {"changed migration text", [](const std::filesystem::path&) {}, true},
      {"unknown recorded version",
       [](const std::filesystem::path& db) {
         exec(db, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                  "VALUES (4, 'future', TRUE, x'00', 1)");
       },
       false},
      {"a row with success false",
       [](const std::filesystem::path& db) { exec(db, "UPDATE schema_migrations SET success = FALSE WHERE version = 2"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home so one case's damage does not carry into the next.
    TempHome home;
    ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
    c.prepare(db_file(home));
    const auto before = query(db_file(home), "SELECT * FROM schema_migrations ORDER BY version");

    std::vector<Migration> list(migrations().begin(), migrations().end());
    std::string changed = std::string(list[0].sql) + " ";
    if (c.change_text) list[0].sql = changed;
    auto result = migrate_database(home.config_folder(), list);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Falha ao migrar o banco de dados: ")) << result.error();
    EXPECT_EQ(query(db_file(home), "SELECT * FROM schema_migrations ORDER BY version"), before);
  }
}

TEST(SchemaStep, FailedMigrationRollsBackAndStops) {
  // The table already has the later column name but no migration is recorded: migration 2
  // changes nothing and migration 3 finds no column "hash".
  TempHome home;
  std::filesystem::create_directories(home.config_folder());
  {
    sqlite3* handle = nullptr;
    sqlite3_open(db_file(home).c_str(), &handle);
    sqlite3_exec(handle,
                 "CREATE TABLE certificados_instalados (cert_id TEXT PRIMARY KEY, thumbprint TEXT NOT NULL, "
                 "subject TEXT NOT NULL, lifetime_secs INTEGER NOT NULL DEFAULT 43200, installed_at TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(handle);
  }
  // Migrations 1 and 2 stay recorded, migration 3's failure is rolled back and not recorded, and
  // the error carries SQLite's message.
  auto result = migrate_database(home.config_folder());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("no such column"), std::string::npos) << result.error();
  EXPECT_EQ(query(db_file(home), "SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  // The next start tries the same migration again and stops again.
  EXPECT_FALSE(migrate_database(home.config_folder()).has_value());
}

TEST(SchemaStep, CheckConstraintRefusesASecondSession) {
  TempHome home;
  ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
  exec(db_file(home), "INSERT INTO auth_session VALUES (1, 'r', 'e')");
  // The second row breaks the table's check and exec turns the refusal into a throw; the count
  // confirms nothing was stored.
  EXPECT_THROW(exec(db_file(home), "INSERT INTO auth_session VALUES (2, 'r', 'e')"), std::runtime_error);
  EXPECT_EQ(query(db_file(home), "SELECT count(*) FROM auth_session")[0][0], "1");
}

TEST(SchemaStep, UncreatableFolderStopsTheStart) {
  TempHome home;
  std::filesystem::create_directories(home.root() / "config");
  // A plain file at the configuration folder's own path makes folder creation fail with this
  // prefix.
  std::ofstream(home.config_folder()) << "a plain file where the folder should be";
  auto result = run_schema_step();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Falha ao criar diretório de configuração")) << result.error();
}

}  // namespace
}  // namespace halvern::db
