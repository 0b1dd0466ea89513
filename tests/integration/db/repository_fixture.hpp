/*
 * Test fixture that gives each repository test a migrated database in its own temporary home and a
 * DbClient over a pool connected to it. SetUp migrates before connecting, so repositories see the
 * full schema.
 */
#pragma once
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "db/migrations.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace halvern::db::testing {

// A migrated database in a temporary configuration folder and a DbClient on it.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(migrate_database(home.config_folder()).has_value());
    auto pool = run(connect_database(database_connection_text(home.config_folder())));
    // ASSERT inside SetUp stops the test before its body runs, so client is never used while null.
    ASSERT_TRUE(pool.has_value()) << pool.error();
    client = std::make_unique<DbClient>(std::move(*pool));
  }

  // Path of the database file, for tests that read or change the data outside the client.
  std::filesystem::path db_file() const { return home.config_folder() / "halvern.db"; }

  TempHome home;
  std::unique_ptr<DbClient> client;
};

}  // namespace halvern::db::testing
