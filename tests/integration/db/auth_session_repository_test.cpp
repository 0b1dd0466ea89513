#include "platform/protection/data_protection.hpp"
#include "repository_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace halvern::db {
namespace {

using testing::LogCapture;
using testing::exec;
using testing::query;
using testing::run;

constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJyZWZyZXNoIn0.c2lnbmF0dXJl";
constexpr const char* kExpiry = "2030-01-02T03:04:05+00:00";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AuthSessionRepositoryTest : public testing::RepositoryTest {
 protected:
  const AuthSessionRepository& repo() const { return client->auth_session_repo; }
};

TEST_F(AuthSessionRepositoryTest, GetOnAnEmptyTableGivesNoneAndTwoInfoLines) {
  LogCapture log;
  auto session = run(repo().get_session());
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (AuthSessionRepository::get_session) fetching session",
                             "[info] (AuthSessionRepository::get_session) session fetched successfully",
                         }));
}

TEST_F(AuthSessionRepositoryTest, DeleteOnAnEmptyTableFails) {
  LogCapture log;
  auto deleted = run(repo().delete_session());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "Database Error");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (AuthSessionRepository::delete_session) deleting session",
                             "[error] (AuthSessionRepository::delete_session) error: no rows returned by a query "
                             "that expected to return at least one row",
                         }));
  EXPECT_EQ(query(db_file(), "SELECT count(*) FROM auth_session")[0][0], "0");
}

TEST_F(AuthSessionRepositoryTest, StoredTokenIsProtectedAndRoundTripsWithLogLinesInOrder) {
  LogCapture log;
  ASSERT_TRUE(run(repo().upsert_session("first-token", "2029-01-01T00:00:00+00:00")).has_value());
  ASSERT_TRUE(run(repo().upsert_session(kToken, kExpiry)).has_value());

  const auto rows = query(db_file(), "SELECT id, refresh_token, expires_at FROM auth_session");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1].find(kToken), std::string::npos);
  EXPECT_TRUE(platform::is_protected_form(rows[0][1])) << rows[0][1];
  EXPECT_EQ(rows[0][2], kExpiry);

  auto session = run(repo().get_session());
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ(**session, (AuthSession{kToken, kExpiry}));

  auto deleted = run(repo().delete_session());
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, kToken);
  EXPECT_EQ(query(db_file(), "SELECT count(*) FROM auth_session")[0][0], "0");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (AuthSessionRepository::upsert_session) expires_at=2029-01-01T00:00:00+00:00",
                             "[info] (AuthSessionRepository::upsert_session) session saved successfully",
                             "[info] (AuthSessionRepository::upsert_session) expires_at=2030-01-02T03:04:05+00:00",
                             "[info] (AuthSessionRepository::upsert_session) session saved successfully",
                             "[info] (AuthSessionRepository::get_session) fetching session",
                             "[info] (AuthSessionRepository::get_session) session fetched successfully",
                             "[info] (AuthSessionRepository::delete_session) deleting session",
                             "[info] (AuthSessionRepository::delete_session) session deleted successfully",
                         }));
  EXPECT_EQ(log.text().find("first-token"), std::string::npos);
  EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

TEST_F(AuthSessionRepositoryTest, TokenStoredInTheClearIsReadAsTheTokenAndProtectedAtTheNextUpsert) {
  exec(db_file(), std::string("INSERT INTO auth_session VALUES (1, '") + kToken + "', '" + kExpiry + "')");
  auto session = run(repo().get_session());
  ASSERT_TRUE(session.has_value() && session->has_value());
  EXPECT_EQ((*session)->refresh_token, kToken);

  ASSERT_TRUE(run(repo().upsert_session((*session)->refresh_token, (*session)->expires_at)).has_value());
  EXPECT_TRUE(platform::is_protected_form(query(db_file(), "SELECT refresh_token FROM auth_session")[0][0]));
  // The clear token does not outlive its rewrite anywhere in the files: not in the write-ahead
  // log, not in the freed bytes of the page.
  const std::filesystem::path files[] = {db_file(), db_file().string() + "-wal"};
  for (const auto& file : files) EXPECT_EQ(file_bytes(file).find(kToken), std::string::npos) << file;

  // Nor its deletion.
  exec(db_file(), std::string("UPDATE auth_session SET refresh_token = '") + kToken + "'");
  ASSERT_NE(file_bytes(files[1]).find(kToken), std::string::npos);  // where the scan has to look
  auto deleted = run(repo().delete_session());
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, kToken);
  for (const auto& file : files) EXPECT_EQ(file_bytes(file).find(kToken), std::string::npos) << file;
}

TEST_F(AuthSessionRepositoryTest, UnreadableRowsFailWithDatabaseError) {
  struct Case {
    const char* name;
    const char* row_sql;
    const char* description_part;
  };
  const Case cases[] = {
      {"a value that is not text", "INSERT INTO auth_session VALUES (1, x'0102', 'e')", "refresh_token"},
      {"a protected value that does not verify", "INSERT INTO auth_session VALUES (1, 'halvern-dp1:AAAA', 'e')",
       "unprotect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db_file(), "DELETE FROM auth_session");
    exec(db_file(), c.row_sql);
    LogCapture log;
    auto session = run(repo().get_session());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), "Database Error");
    auto deleted = run(repo().delete_session());
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "Database Error");
    // A failed delete deletes nothing.
    EXPECT_EQ(query(db_file(), "SELECT count(*) FROM auth_session")[0][0], "1");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("[error] (AuthSessionRepository::get_session) error: ")) << lines[1];
    EXPECT_NE(lines[1].find(c.description_part), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[3].starts_with("[error] (AuthSessionRepository::delete_session) error: ")) << lines[3];
    EXPECT_NE(lines[3].find(c.description_part), std::string::npos) << lines[3];
  }
}

// The refresh routine's store writes only over the session it read.
TEST_F(AuthSessionRepositoryTest, ReplaceWritesOnlyOverTheSessionThatWasRead) {
  struct Case {
    const char* name;
    const char* meanwhile_sql;  // what happened to the row after the read
    bool replaced;
  };
  const Case cases[] = {
      {"unchanged", nullptr, true},
      {"signed out", "DELETE FROM auth_session", false},
      {"signed in again", "UPDATE auth_session SET refresh_token = 'newer-sign-in', expires_at = 'x'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db_file(), "DELETE FROM auth_session");
    ASSERT_TRUE(run(repo().upsert_session("read-token", kExpiry)).has_value());
    if (c.meanwhile_sql) exec(db_file(), c.meanwhile_sql);
    const auto before = query(db_file(), "SELECT refresh_token, expires_at FROM auth_session");
    auto replaced = run(repo().replace_session("read-token", "renewed-token", "2031-01-01T00:00:00+00:00"));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, c.replaced);
    if (c.replaced) {
      auto session = run(repo().get_session());
      ASSERT_TRUE(session.has_value() && session->has_value());
      EXPECT_EQ(**session, (AuthSession{"renewed-token", "2031-01-01T00:00:00+00:00"}));
    } else {
      EXPECT_EQ(query(db_file(), "SELECT refresh_token, expires_at FROM auth_session"), before);
    }
  }
}

}  // namespace
}  // namespace halvern::db
