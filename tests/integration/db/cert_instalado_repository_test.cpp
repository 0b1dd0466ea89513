/*
 * Integration tests of the certificate repository against a real SQLite file from the
 * RepositoryTest fixture, with each async call driven to its end by run. Expiry is checked by
 * pinning SQLite's own clock through the test clock helpers, so the repository's SQL decides what
 * counts as expired, not the test process's time. Other tests plant rows with exec or read the
 * table with query behind the repository's back, and compare the log lines each call writes.
 */
#include "repository_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace halvern::db {
namespace {

using testing::LogCapture;
using testing::exec;
using testing::query;
using testing::run;

// Builds a row with a fixed thumbprint, a subject derived from the instant and a default lifetime
// of 43200 seconds, so an instant of 10:20:30 expires at 22:20:30 the same day.
CertInstalado cert(std::string id, std::string installed_at, std::int64_t lifetime = 43200) {
  return CertInstalado{std::move(id), "0123456789ABCDEF0123456789ABCDEF01234567", "CN=Cliente " + installed_at, lifetime,
                       std::move(installed_at)};
}

class CertInstaladoRepositoryTest : public testing::RepositoryTest {
 protected:
  // Registers the clock once for the suite, before the fixture's connections are opened, because
  // only connections opened afterwards use it.
  static void SetUpTestSuite() { testing::install_test_clock(); }
  // Puts SQLite back on the real clock so a pinned instant never leaks into the next test.
  void TearDown() override { testing::use_real_sqlite_clock(); }
  const CertInstaladoRepository& repo() const { return client->cert_instalado_repo; }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void; a failed call gives an empty set.
  std::set<std::string> expired_ids() {
    auto expired = run(repo().get_expired());
    EXPECT_TRUE(expired.has_value());
    std::set<std::string> ids;
    if (expired) {
      for (const auto& c : *expired) ids.insert(c.cert_id);
    }
    return ids;
  }
};

// Each instant plus its lifetime lands on 22:20:30 UTC, including 07:20:30 at -03:00 and the
// zero-lifetime row installed at 22:20:30. The table shows the fraction is dropped: nine-digits is
// already expired at 22:20:30.000, while a fraction of .9996 counts as the next second and expires
// only at 22:20:31.000.
TEST_F(CertInstaladoRepositoryTest, ExpiryIsTheWholeSecondOfInstantPlusLifetimeBySqlitesClock) {
  const CertInstalado rows[] = {
      cert("nine-digits", "2024-05-01T10:20:30.123456789+00:00"),
      cert("no-fraction", "2024-05-01T10:20:30+00:00"),
      cert("three-digits", "2024-05-01T10:20:30.123+00:00"),
      cert("six-digits", "2024-05-01T10:20:30.123456+00:00"),
      cert("zulu", "2024-05-01T10:20:30.123456789Z"),
      cert("rounds-up", "2024-05-01T10:20:30.999600000+00:00"),
      cert("minus-three", "2024-05-01T07:20:30-03:00"),
      cert("lifetime-zero", "2024-05-01T22:20:30+00:00", 0),
      cert("empty", ""),
      cert("not-a-date", "yesterday"),
  };
  for (const auto& row : rows) ASSERT_TRUE(run(repo().insert_cert(row)).has_value());

  const std::set<std::string> at_the_second{"nine-digits", "no-fraction", "three-digits", "six-digits",
                                            "zulu",        "minus-three", "lifetime-zero"};
  std::set<std::string> after_rounding = at_the_second;
  after_rounding.insert("rounds-up");

  // Each step pins SQLite's now and states the full expected set, so rows that must not expire are
  // checked as well as those that must.
  const struct {
    const char* now;
    std::set<std::string> expired;
  } table[] = {
      {"2024-05-01 10:20:30.000", {}},
      {"2024-05-01 22:20:29.999", {}},
      {"2024-05-01 22:20:30.000", at_the_second},
      {"2024-05-01 22:20:30.999", at_the_second},
      {"2024-05-01 22:20:31.000", after_rounding},
      {"2999-01-01 00:00:00.000", after_rounding},  // unreadable instants never expire
  };
  for (const auto& step : table) {
    SCOPED_TRACE(step.now);
    // Each step overwrites the pinned instant; nothing is reset between steps.
    testing::set_sqlite_now_ms(testing::unix_ms_of(step.now));
    EXPECT_EQ(expired_ids(), step.expired);
  }
}

// The row must come back equal field by field, including the installed_at text with its single
// fraction digit, so stored values are returned rather than a normalised instant.
TEST_F(CertInstaladoRepositoryTest, ExpiredRowsComeBackWhole) {
  testing::set_sqlite_now_ms(testing::unix_ms_of("2024-05-02 00:00:00.000"));
  const auto row = cert("c1", "2024-05-01T10:20:30.5+00:00");
  ASSERT_TRUE(run(repo().insert_cert(row)).has_value());
  auto expired = run(repo().get_expired());
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(*expired, std::vector<CertInstalado>{row});
}

// Inserting an existing cert_id replaces the whole row, a missing id is a successful empty
// optional, and each call writes exactly one info line carrying its id, with nothing more on
// success.
TEST_F(CertInstaladoRepositoryTest, InsertGetListDeleteRoundTripWithTheirLogLines) {
  LogCapture log;
  ASSERT_TRUE(run(repo().insert_cert(cert("a", "2024-05-01T10:20:30+00:00"))).has_value());
  const auto replacement = CertInstalado{"a", "FFFF", "CN=Outro", 60, "2024-06-01T00:00:00.123+00:00"};
  ASSERT_TRUE(run(repo().insert_cert(replacement)).has_value());
  ASSERT_TRUE(run(repo().insert_cert(cert("b", "2024-05-01T10:20:30+00:00"))).has_value());

  auto a = run(repo().get_by_cert_id("a"));
  // The outer has_value is the call succeeding; the inner one is the row being found.
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(**a, replacement);
  auto none = run(repo().get_by_cert_id("missing"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto ids = run(repo().get_installed_cert_ids());
  ASSERT_TRUE(ids.has_value());
  // Sorted because the repository promises no order of ids.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(run(repo().delete_cert("a")).has_value());
  ASSERT_TRUE(run(repo().delete_cert("a")).has_value());  // nothing to delete is no error
  EXPECT_EQ(query(db_file(), "SELECT cert_id FROM certificados_instalados"),
            (std::vector<std::vector<std::string>>{{"b"}}));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (CertInstaladoRepository::insert_cert) cert_id=a",
                             "[info] (CertInstaladoRepository::insert_cert) cert_id=a",
                             "[info] (CertInstaladoRepository::insert_cert) cert_id=b",
                             "[info] (CertInstaladoRepository::get_by_cert_id) cert_id=a",
                             "[info] (CertInstaladoRepository::get_by_cert_id) cert_id=missing",
                             "[info] (CertInstaladoRepository::get_installed_cert_ids) fetching installed cert ids",
                             "[info] (CertInstaladoRepository::delete_cert) cert_id=a",
                             "[info] (CertInstaladoRepository::delete_cert) cert_id=a",
                         }));
}

// An empty table is no error for either list call, and finding nothing adds no log line.
TEST_F(CertInstaladoRepositoryTest, EmptyListsWriteOnlyTheInfoLine) {
  LogCapture log;
  auto expired = run(repo().get_expired());
  ASSERT_TRUE(expired.has_value());
  EXPECT_TRUE(expired->empty());
  auto ids = run(repo().get_installed_cert_ids());
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (CertInstaladoRepository::get_expired) fetching expired certs",
                             "[info] (CertInstaladoRepository::get_installed_cert_ids) fetching installed cert ids",
                         }));
}

TEST_F(CertInstaladoRepositoryTest, RowThatCannotBeMappedFailsTheCallWithDatabaseError) {
  // Written with exec, bypassing the repository, so a text lifetime is stored where an integer is
  // mapped.
  exec(db_file(), "INSERT INTO certificados_instalados VALUES ('bad', 'T', 'S', 'not a number', "
                  "'2024-05-01T10:20:30+00:00')");
  exec(db_file(), "INSERT INTO certificados_instalados VALUES ('old', 'T', 'S', 1.5, '2000-01-01T00:00:00+00:00')");
  LogCapture log;
  auto by_id = run(repo().get_by_cert_id("bad"));
  ASSERT_FALSE(by_id.has_value());
  EXPECT_EQ(by_id.error().message(), "Database Error");
  // 1.5 seconds is a valid modifier, so the row is selected, and it fails to map as an integer.
  auto expired = run(repo().get_expired());
  ASSERT_FALSE(expired.has_value());
  const auto lines = log.lines();
  // Each call writes its info line and then one error line, so the errors sit at positions 1 and
  // 3; the get_by_cert_id error names the column that failed to map.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("[error] (CertInstaladoRepository::get_by_cert_id) error: ")) << lines[1];
  EXPECT_NE(lines[1].find("lifetime_secs"), std::string::npos);
  EXPECT_TRUE(lines[3].starts_with("[error] (CertInstaladoRepository::get_expired) error: ")) << lines[3];
}

TEST_F(CertInstaladoRepositoryTest, StatementErrorIsLoggedAndAnsweredAsDatabaseError) {
  // With the table gone the statement itself fails; the caller sees only the generic message while
  // the log keeps SQLite's own text.
  exec(db_file(), "DROP TABLE certificados_instalados");
  LogCapture log;
  auto inserted = run(repo().insert_cert(cert("a", "2024-05-01T10:20:30+00:00")));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(fmt::format("{}", inserted.error()), "Database Error");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("no such table: certificados_instalados"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace halvern::db
