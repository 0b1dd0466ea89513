/*
 * Unit tests for the database and storage layer: parsing and building the SQLite connection text,
 * the fixed public text of DbError, the ordered migration list and its checksums, config folder
 * resolution from environment variables, and the DataProtector round trip. Each test stands alone.
 * The ConfigFolderEnv fixture saves HOME and XDG_CONFIG_HOME before a test and puts them back
 * after it, so rows that overwrite them do not leak into later tests.
 */
#include "db/connection_text.hpp"
#include "db/db_error.hpp"
#include "db/migrations.hpp"
#include "platform/folders/config_folder.hpp"
#include "platform/protection/data_protection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace halvern {
namespace {

TEST(ConnectionText, ThePathAfterTheSchemeIsTakenUnchanged) {
  const struct {
    const char* text;
    const char* path;  // nullptr: invalid
  } cases[] = {
      {"sqlite:/home/u/.config/com.ostwick.halvern-app/halvern.db", "/home/u/.config/com.ostwick.halvern-app/halvern.db"},
      {"sqlite:///srv/halvern.db", "/srv/halvern.db"},
      {"sqlite:/odd/na%41me?x/halvern.db", "/odd/na%41me?x/halvern.db"},
      {"sqlite:", nullptr},
      {"postgres://host/db", nullptr},
      {"/plain/path.db", nullptr},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row's input text, so a failing row can be told from the others.
    SCOPED_TRACE(c.text);
    auto parsed = db::parse_connection_text(c.text);
    if (c.path) {
      // ASSERT ends this row before *parsed is read when no value came back.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.path);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // Every rejected form expects the same message: an empty path, another scheme, or no scheme
      // at all.
      EXPECT_EQ(parsed.error(), "String de conexão SQLite inválida");
    }
  }
  // Building works the other way round: "/halvern.db" is appended to the folder and "sqlite:" is
  // put in front.
  EXPECT_EQ(db::database_connection_text("/home/u/.config/x"), "sqlite:/home/u/.config/x/halvern.db");
}

// message(), to_string and fmt formatting all give the fixed text "Database Error". Only
// description() carries the driver's own text.
TEST(DbErrorText, IsAlwaysDatabaseError) {
  const db::DbError error("error returned from database: (code: 1) no such table: x");
  EXPECT_EQ(error.message(), "Database Error");
  EXPECT_EQ(db::to_string(error), "Database Error");
  EXPECT_EQ(fmt::format("{}", error), "Database Error");
  EXPECT_EQ(error.description(), "error returned from database: (code: 1) no such table: x");
}

TEST(MigrationTexts, AreTheSchemaInOrderWithTheirDigests) {
  const auto list = db::migrations();
  // The count and the order are both checked because the list order is the order the schema
  // changes apply in.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].description, "create_auth_session_table");
  EXPECT_EQ(list[1].description, "create_certificados_instalados_table");
  EXPECT_EQ(list[2].description, "rename_hash_to_thumbprint");
  EXPECT_EQ(list[2].sql, "ALTER TABLE certificados_instalados RENAME COLUMN hash TO thumbprint;");
  // The checksum is expected to be 48 characters long, and a single trailing space must change it,
  // so it covers the exact SQL text with no trimming.
  EXPECT_EQ(db::migration_checksum(list[2].sql).size(), 48u);
  EXPECT_NE(db::migration_checksum(list[2].sql), db::migration_checksum(std::string(list[2].sql) + " "));
}

// The tests work on the real process environment. SetUp records each variable only if it is set.
// TearDown restores a recorded value, or unsets the variable when nothing was recorded.
class ConfigFolderEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME", home_);
    save("XDG_CONFIG_HOME", xdg_);
  }
  void TearDown() override {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves the slot empty, and restore reads that as "unset it again".
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    // Overwrite flag 1 replaces whatever value the test left behind.
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> home_, xdg_;
};

// XDG_CONFIG_HOME is used only when it is set, non-empty and absolute. Otherwise the result falls
// back to HOME + "/.config", and the app identifier is appended in both cases. An empty HOME with
// XDG unset fails, and so do relative values for both variables.
TEST_F(ConfigFolderEnv, XdgConfigHomeOrTheHomeFallback) {
  const struct {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;  // nullptr: error
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/com.ostwick.halvern-app"},
      {nullptr, "/home/u", "/home/u/.config/com.ostwick.halvern-app"},
      {"", "/home/u", "/home/u/.config/com.ostwick.halvern-app"},
      {"relative/conf", "/home/u", "/home/u/.config/com.ostwick.halvern-app"},
      {nullptr, "", nullptr},
      {"relative", "also-relative", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "<unset>") + " / " + c.home);
    // Each row sets both variables from scratch, so nothing from the previous row carries over.
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", c.home, 1);
    auto folder = platform::resolve_config_folder();
    if (c.expected) {
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(folder->string(), c.expected);
    } else {
      EXPECT_FALSE(folder.has_value());
    }
  }
}

// Builds a protector over a key whose bytes all equal fill. Two different fill values therefore
// give two different keys, which the final check relies on.
platform::DataProtector fixed_protector(unsigned char fill) {
  platform::MasterKey::Bytes bytes{};
  bytes.fill(fill);
  return platform::DataProtector(std::make_shared<const platform::MasterKey>(bytes, platform::KeySource::KeyFile));
}

TEST(ProtectedForm, RoundTripsAndRefusesWhatIsNotItsOwn) {
  const auto protector = fixed_protector(7);
  // The same plaintext is protected twice, so the two outputs can be compared.
  auto once = protector.protect("token");
  auto twice = protector.protect("token");
  ASSERT_TRUE(once.has_value() && twice.has_value());
  EXPECT_TRUE(once->starts_with("halvern-dp1:"));
  EXPECT_NE(*once, *twice);  // a fresh nonce each time
  EXPECT_EQ(protector.unprotect(*once).value(), "token");
  // An empty plaintext also survives the round trip.
  EXPECT_EQ(protector.unprotect(protector.protect("").value()).value(), "");

  std::string tampered = *once;
  // Changes one character near the end to 'A', or to 'B' if it already was 'A'. This always alters
  // the text while staying within ordinary letters, and unprotect must then refuse it.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // Also refused: the bare prefix, the prefix followed by characters that cannot be decoded, and a
  // plain token with no prefix.
  for (const std::string& bad : {tampered, std::string("halvern-dp1:"), std::string("halvern-dp1:!!!!"),
                                 std::string("eyJhbGciOi.plain.jwt")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(protector.unprotect(bad).has_value());
  }
  // A protector over a different key cannot open text protected under fill 7.
  EXPECT_FALSE(fixed_protector(8).unprotect(*once).has_value());
  EXPECT_FALSE(platform::is_protected_form("eyJhbGciOi.plain.jwt"));
}

}  // namespace
}  // namespace halvern
