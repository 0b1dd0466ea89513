// Runs inside its own D-Bus session with an unlocked gnome-keyring (run_with_secret_service.sh).
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "db/migrations.hpp"
#include "platform/protection/data_protection.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace halvern::platform {
namespace {

using halvern::db::testing::TempHome;
using halvern::db::testing::query;
using halvern::db::testing::run;

// Reads the master key entry straight from the keyring through secret-tool; an empty result means
// popen failed or no entry was found, since stderr is discarded.
std::string secret_tool_lookup() {
  std::FILE* pipe = ::popen("secret-tool lookup purpose data-protection-master-key 2>/dev/null", "r");
  if (!pipe) return {};
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(SecretServiceProtection, TheMasterKeyIsKeptInTheSecretServiceAndNoKeyFileIsWritten) {
  // Without a session bus there is no Secret Service, so the loader would fall back to a key file
  // and the checks below would not apply.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run_with_secret_service.sh";
  TempHome home;
  auto first = DataProtector::load(home.config_folder());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->key_source(), KeySource::SecretService);
  EXPECT_FALSE(std::filesystem::exists(home.config_folder() / kKeyFileName));
  // The key entry exists in the keyring itself, not only inside this process.
  EXPECT_FALSE(secret_tool_lookup().empty());

  auto protected_text = first->protect("token-in-keyring");
  ASSERT_TRUE(protected_text.has_value());
  // A different config folder still reaches the same keyring entry, which is why the second
  // protector can read what the first protected.
  auto second = DataProtector::load(home.root() / "another-config");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->key_source(), KeySource::SecretService);
  auto plain = second->unprotect(*protected_text);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, "token-in-keyring");
}

// Removes the key entry so each case starts from an empty keyring; ASSERT works here because the
// function returns void.
void clear_keyring() { ASSERT_EQ(std::system("secret-tool clear purpose data-protection-master-key"), 0); }

// Runs `fn` as a run without a Secret Service would (no session bus to be found).
template <typename F>
auto without_session_bus(F fn) {
  // Saves both variables so the same session can be restored once fn returns.
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  // With both variables emptied, fn runs as if no session bus could be found.
  auto result = fn();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return result;
}

// A value protected in a run without the keyring stays readable once the keyring answers: an empty
// keyring adopts the key file's key (and then both directions work), a keyring that already holds
// another key still reads with the key file's.
TEST(SecretServiceProtection, ValuesStayReadableWhenTheKeyringAppearsBetweenRuns) {
  struct Case {
    const char* name;
    bool keyring_holds_another_key;
  };
  for (const Case c : {Case{"empty keyring", false}, Case{"keyring with a key of its own", true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Clears keys left over from the previous case or test.
    clear_keyring();
    if (c.keyring_holds_another_key) {
      // Loading for another config folder while the keyring answers stores a key of its own there,
      // before the key-file run creates its key.
      ASSERT_TRUE(DataProtector::load(home.root() / "other-config").has_value());
    }

    auto protected_text = without_session_bus([&] {
      // .value() throws on failure, since ASSERT cannot be used inside this value-returning
      // lambda.
      auto key_file_run = DataProtector::load(home.config_folder()).value();
      EXPECT_EQ(key_file_run.key_source(), KeySource::KeyFile);
      return key_file_run.protect("token-from-a-run-without-keyring").value();
    });

    auto keyring_run = DataProtector::load(home.config_folder());
    ASSERT_TRUE(keyring_run.has_value()) << keyring_run.error();
    EXPECT_EQ(keyring_run->key_source(), KeySource::SecretService);
    auto plain = keyring_run->unprotect(protected_text);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, "token-from-a-run-without-keyring");
    // The key file stays after the keyring appears, so later runs without the keyring can still
    // read.
    EXPECT_TRUE(std::filesystem::exists(home.config_folder() / kKeyFileName));

    if (!c.keyring_holds_another_key) {
      // Adopted: what the keyring run protects, a later run without the keyring reads.
      const auto from_keyring = keyring_run->protect("token-from-a-keyring-run").value();
      auto read_back =
          without_session_bus([&] { return DataProtector::load(home.config_folder()).value().unprotect(from_keyring); });
      ASSERT_TRUE(read_back.has_value()) << read_back.error();
      EXPECT_EQ(*read_back, "token-from-a-keyring-run");
    }
  }
}

TEST(SecretServiceProtection, StoredSessionRoundTripsThroughTheKeyring) {
  TempHome home;
  ASSERT_TRUE(halvern::db::migrate_database(home.config_folder()).has_value());
  auto pool = run(halvern::db::connect_database(halvern::db::database_connection_text(home.config_folder())));
  ASSERT_TRUE(pool.has_value());
  halvern::db::DbClient client(std::move(*pool));
  ASSERT_TRUE(run(client.auth_session_repo.upsert_session("keyring-token", "2030-01-01T00:00:00+00:00")).has_value());
  // Reads the raw column straight from the database file, bypassing the repository and its
  // unprotection.
  const auto stored = query(home.config_folder() / "halvern.db", "SELECT refresh_token FROM auth_session")[0][0];
  EXPECT_TRUE(is_protected_form(stored));
  // The plain token must not appear anywhere in the stored text.
  EXPECT_EQ(stored.find("keyring-token"), std::string::npos);
  auto deleted = run(client.auth_session_repo.delete_session());
  ASSERT_TRUE(deleted.has_value());
  // delete_session returns the token it removed, unprotected back to plain text.
  EXPECT_EQ(*deleted, "keyring-token");
  // The repository's round trip used the keyring key, so no key file was written.
  EXPECT_FALSE(std::filesystem::exists(home.config_folder() / kKeyFileName));
}

}  // namespace
}  // namespace halvern::platform
