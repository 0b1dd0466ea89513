// Runs without a session bus (the test's environment empties DBUS_SESSION_BUS_ADDRESS and
// XDG_RUNTIME_DIR), so the master key lives in the key file.
#include "platform/protection/data_protection.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace halvern::platform {
namespace {

using halvern::db::testing::TempHome;

// The first load creates a 32-byte key file with mode 0600; protect's output is in the protected
// form without the plain text, and a second load from the same folder reads the same key back.
TEST(KeyFileProtection, WithoutASessionBusTheKeyIsAPrivateFileThatPersists) {
  TempHome home;
  auto first = DataProtector::load(home.config_folder());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->key_source(), KeySource::KeyFile);

  const auto key_file = home.config_folder() / kKeyFileName;
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto protected_text = first->protect("refresh-token-value");
  ASSERT_TRUE(protected_text.has_value());
  EXPECT_TRUE(is_protected_form(*protected_text));
  EXPECT_EQ(protected_text->find("refresh-token-value"), std::string::npos);

  // A later run reads the same key back.
  auto second = DataProtector::load(home.config_folder());
  ASSERT_TRUE(second.has_value());
  auto plain = second->unprotect(*protected_text);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, "refresh-token-value");
}

// Two folders give two separate keys, and a value protected with one fails to unprotect with the
// other.
TEST(KeyFileProtection, AnotherUsersKeyCannotReadTheValue) {
  TempHome home;
  auto mine = DataProtector::load(home.config_folder() / "mine");
  auto theirs = DataProtector::load(home.config_folder() / "theirs");
  ASSERT_TRUE(mine.has_value() && theirs.has_value());
  auto protected_text = mine->protect("secret");
  ASSERT_TRUE(protected_text.has_value());
  EXPECT_FALSE(theirs->unprotect(*protected_text).has_value());
}

// A five-byte key file makes load fail and is left at its size rather than being replaced by a new
// key.
TEST(KeyFileProtection, DamagedKeyFileIsAnErrorNotANewKey) {
  TempHome home;
  std::filesystem::create_directories(home.config_folder());
  std::ofstream(home.config_folder() / kKeyFileName) << "short";
  auto loaded = DataProtector::load(home.config_folder());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(std::filesystem::file_size(home.config_folder() / kKeyFileName), 5u);
}

}  // namespace
}  // namespace halvern::platform
