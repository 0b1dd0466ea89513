/*
 * Tests where the per-user NSS database folder is resolved. An existing ~/.pki/nssdb folder wins;
 * otherwise an absolute XDG_DATA_HOME gives XDG_DATA_HOME/pki/nssdb, and anything else gives
 * ~/.local/share/pki/nssdb. Each test gets a fresh temporary home.
 */
#include "platform/nss/user_db_location.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using halvern::platform::nss::resolve_user_nss_database_dir;
namespace fs = std::filesystem;

class UserDbLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "halvern-loc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(UserDbLocation, XdgDataFolderWhenThereIsNoPkiFolder) {
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), nullptr), home_ / ".local/share/pki/nssdb");
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), ""), home_ / ".local/share/pki/nssdb");
  // An empty or relative XDG_DATA_HOME counts as unset and falls back to the folder under the
  // home.
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), "relative/data"), home_ / ".local/share/pki/nssdb");
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), "/srv/data"), fs::path("/srv/data/pki/nssdb"));
}

TEST_F(UserDbLocation, ExistingPkiFolderWins) {
  // A file of that name is no folder: the XDG location stays.
  fs::create_directories(home_ / ".pki");
  { std::FILE* f = std::fopen((home_ / ".pki/nssdb").c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), "/srv/data"), fs::path("/srv/data/pki/nssdb"));
  fs::remove(home_ / ".pki/nssdb");
  // Once nssdb is a real folder, it wins even over an absolute XDG_DATA_HOME.
  fs::create_directories(home_ / ".pki/nssdb");
  EXPECT_EQ(resolve_user_nss_database_dir(home_.c_str(), "/srv/data"), home_ / ".pki/nssdb");
}

TEST_F(UserDbLocation, CurrentEnvironment) {
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  // user_nss_database_dir takes HOME and XDG_DATA_HOME from the environment, which the two setenv
  // calls above set for this check.
  EXPECT_EQ(halvern::platform::nss::user_nss_database_dir(), home_ / "data/pki/nssdb");
}

}  // namespace
