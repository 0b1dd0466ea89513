/*
 * Integration tests for the database pool, each on a freshly migrated database in a temporary
 * home. Most tests fill the pool by holding leases on working connections and then watch `stats()`
 * (open, waiting, opened_total) while further callers queue, are served in turn, time out, or find
 * their connection closed for idleness or age. Pool state changes on the runtime executor, so
 * tests either block on futures from `co_spawn` or poll with `eventually`. The last tests check
 * the settings every connection carries, per-connection statement caching, and the failure texts
 * of `connect_database`.
 */
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "db/migrations.hpp"

#include "db_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace halvern::db {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempHome;
using testing::run;

// Migrates before connecting so the pool opens on a complete schema; it throws rather than using
// ASSERT because gtest's ASSERT macros only work in functions returning void.
Pool open_pool(const TempHome& home, PoolOptions options) {
  EXPECT_TRUE(migrate_database(home.config_folder()).has_value());
  auto pool = run(connect_database(database_connection_text(home.config_folder()), options));
  if (!pool) throw std::runtime_error(pool.error());
  return std::move(*pool);
}

// Pool state has no event of its own to wait on; poll it against a deadline.
template <typename Predicate>
bool eventually(Predicate predicate) {
  // Ten seconds is far beyond what any of these state changes needs, so a timeout here means the
  // state was never reached.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::yield();
  }
  // One last check after the deadline, so a state reached just as time ran out still counts.
  return predicate();
}

// Runs a ping through the lease before handing it over, so each held lease is known to own a
// working connection; any failure throws, as in open_pool.
Lease lease_with_connection(const Pool& pool) {
  auto lease = run(pool.acquire());
  if (!lease) throw std::runtime_error(lease.error());
  auto used = run(pool.execute(*lease, [](Connection& db) -> std::expected<void, std::string> {
    if (!db.ping()) return std::unexpected(std::string("ping failed"));
    return {};
  }));
  if (!used) throw std::runtime_error(used.error());
  return std::move(*lease);
}

// Returns a future so the test thread can check whether the query is still queued (wait_for(0s))
// without blocking on it.
std::future<std::expected<std::vector<std::string>, DbError>> spawn_list(const CertInstaladoRepository& repo) {
  return boost::asio::co_spawn(runtime::executor(), repo.get_installed_cert_ids(), boost::asio::use_future);
}

TEST(Pool, FiveRunAtOnceAndTheSixthWaitsForAHandBack) {
  TempHome home;
  auto pool = open_pool(home, {});
  CertInstaladoRepository repo(pool);
  std::vector<Lease> held;
  // Five held leases fill the pool under default options, which the next line checks through the
  // open count.
  for (int i = 0; i < 5; ++i) held.push_back(lease_with_connection(pool));
  EXPECT_EQ(pool.stats().open, 5u);

  auto sixth = spawn_list(repo);
  // waiting == 1 shows the sixth caller is queued for a slot rather than failing or opening a
  // sixth connection.
  ASSERT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
  EXPECT_EQ(sixth.wait_for(0s), std::future_status::timeout);

  // Dropping one lease hands its connection back, which is what lets the queued caller proceed.
  held.pop_back();
  auto result = sixth.get();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(pool.stats().open, 5u);  // the handed-back connection served it
  // opened_total unchanged at 5 proves no new connection was opened for the waiter.
  EXPECT_EQ(pool.stats().opened_total, 5u);
}

// Shared by the coroutines on the executor; the mutex guards order because the callbacks may run
// on different threads.
struct CompletionOrder {
  std::mutex mutex;
  std::vector<int> order;
};

// A caller that notes its turn while it holds the connection.
runtime::Task<void> noted_call(Pool pool, std::shared_ptr<CompletionOrder> log, int id) {
  auto call = pool.run([log, id](Connection&) -> std::expected<void, std::string> {
    std::lock_guard lock(log->mutex);
    log->order.push_back(id);
    return {};
  });
  // Only the recorded order matters here, so the call's result is discarded.
  auto result = co_await std::move(call);
  (void)result;
}

TEST(Pool, WaitingCallersAreServedInTheOrderTheyAsked) {
  TempHome home;
  auto pool = open_pool(home, {});
  std::vector<Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(lease_with_connection(pool));

  auto log = std::make_shared<CompletionOrder>();
  auto first = boost::asio::co_spawn(runtime::executor(), noted_call(pool, log, 1), boost::asio::use_future);
  // The first caller must be queued before the second is spawned; otherwise their order in the
  // queue would be up to the scheduler.
  ASSERT_TRUE(eventually([&] { return pool.stats().waiting == 1; }));
  auto second = boost::asio::co_spawn(runtime::executor(), noted_call(pool, log, 2), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return pool.stats().waiting == 2; }));

  // One connection for both: the order of their turns is the order of the slot's hand-overs.
  held.pop_back();
  first.get();
  second.get();
  EXPECT_EQ(log->order, (std::vector<int>{1, 2}));
}

TEST(Pool, CallerWaitingPastTheAcquireTimeOutFailsWithDatabaseError) {
  TempHome home;
  // A short acquire timeout so the blocked call below fails in about 200 ms instead of the default
  // wait.
  auto pool = open_pool(home, PoolOptions{.acquire_timeout = 200ms});
  CertInstaladoRepository repo(pool);
  std::vector<Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(lease_with_connection(pool));

  LogCapture log;
  auto result = run(repo.get_installed_cert_ids());
  ASSERT_FALSE(result.has_value());
  // The caller sees only the generic "Database Error"; the pool's own reason appears only in the
  // log line checked next.
  EXPECT_EQ(result.error().message(), "Database Error");
  EXPECT_EQ(fmt::format("{}", result.error()), "Database Error");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[info] (CertInstaladoRepository::get_installed_cert_ids) fetching installed cert ids",
                             "[error] (CertInstaladoRepository::get_installed_cert_ids) error: pool timed out while "
                             "waiting for an open connection",
                         }));
  // The timed-out caller has left the queue, so nothing is left waiting on a slot.
  EXPECT_EQ(pool.stats().waiting, 0u);

  held.clear();  // the pool survives the failure
  EXPECT_TRUE(run(repo.get_installed_cert_ids()).has_value());
}

TEST(Pool, IdleConnectionIsClosedAndTheNextCallOpensAFreshOne) {
  TempHome home;
  // With a 100 ms idle timeout, the connection used by the first call is closed soon after it is
  // handed back.
  auto pool = open_pool(home, PoolOptions{.idle_timeout = 100ms});
  CertInstaladoRepository repo(pool);
  ASSERT_TRUE(run(repo.get_installed_cert_ids()).has_value());
  ASSERT_TRUE(eventually([&] { return pool.stats().open == 0; }));
  const auto opened = pool.stats().opened_total;
  ASSERT_TRUE(run(repo.get_installed_cert_ids()).has_value());
  // The second call needed exactly one new connection because the idle one had been closed.
  EXPECT_EQ(pool.stats().opened_total, opened + 1);
}

TEST(Pool, ConnectionPastItsLifetimeIsReplaced) {
  TempHome home;
  // The connection opened by connect_database exceeds its 100 ms lifetime and is closed without
  // any call using it.
  auto pool = open_pool(home, PoolOptions{.max_lifetime = 100ms});
  CertInstaladoRepository repo(pool);
  ASSERT_TRUE(eventually([&] { return pool.stats().open == 0; }));
  ASSERT_TRUE(run(repo.get_installed_cert_ids()).has_value());
  // Two opened in total: the one from connect_database and its replacement for this call.
  EXPECT_EQ(pool.stats().opened_total, 2u);
}

TEST(Pool, ConnectionsCarryTheProgramsSettings) {
  TempHome home;
  auto pool = open_pool(home, {});
  auto lease = run(pool.acquire());
  ASSERT_TRUE(lease.has_value());
  auto settings = run(pool.execute(*lease, [](Connection& db) -> std::expected<std::vector<std::int64_t>, std::string> {
    std::vector<std::int64_t> values;
    const std::pair<const char*, const char*> pragmas[] = {{"PRAGMA foreign_keys", "foreign_keys"},
                                                           {"PRAGMA busy_timeout", "timeout"}};
    for (const auto& [pragma, column] : pragmas) {
      auto stmt = db.prepare_cached(pragma);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      // !row means the step failed, !*row means it returned no row; both end the lambda with an
      // error.
      if (!row || !*row) return std::unexpected(std::string("no value"));
      auto value = stmt->row().int64(column);
      if (!value) return std::unexpected(value.error());
      values.push_back(*value);
    }
    return values;
  }));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Foreign keys on (1) and a busy timeout of 5000 ms are expected on every connection the pool
  // opens.
  EXPECT_EQ(*settings, (std::vector<std::int64_t>{1, 5000}));
}

TEST(Pool, StatementsArePreparedOncePerConnection) {
  TempHome home;
  // One connection means all three calls below, and the execute after them, share one statement
  // cache.
  auto pool = open_pool(home, PoolOptions{.max_connections = 1});
  CertInstaladoRepository repo(pool);
  // Repeating the same query three times must not add more cache entries than running it once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(repo.get_installed_cert_ids()).has_value());
  auto lease = run(pool.acquire());
  ASSERT_TRUE(lease.has_value());
  auto cached = run(pool.execute(*lease, [](Connection& db) -> std::expected<std::size_t, std::string> {
    return db.cached_statements();
  }));
  EXPECT_EQ(*cached, 2u);  // the ping and the one statement
}

TEST(ConnectDatabase, CreatesAMissingFileInAnExistingFolder) {
  TempHome home;
  // Only the folder is created, so the database file itself must come from connect_database.
  std::filesystem::create_directories(home.config_folder());
  auto pool = run(connect_database(database_connection_text(home.config_folder())));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  EXPECT_TRUE(std::filesystem::exists(home.config_folder() / "halvern.db"));
  // Connecting opens one connection right away, before any query is made.
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST(ConnectDatabase, FailuresAreTheFatalTexts) {
  TempHome home;
  // A text that is not an SQLite connection string is rejected with its own message before any
  // file is touched.
  auto invalid = run(connect_database("postgres://localhost/halvern"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "String de conexão SQLite inválida");

  // A path in a folder that does not exist fails when connecting, not when parsing.
  auto missing_folder = run(connect_database("sqlite:" + (home.root() / "no-such-folder" / "halvern.db").string()));
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(missing_folder.error().starts_with("Falha ao conectar ao banco de dados SQLite: "))
      << missing_folder.error();

  // A file with non-SQLite contents is accepted as a path but fails when the connection is opened.
  const auto not_a_db = home.root() / "garbage.db";
  std::FILE* f = std::fopen(not_a_db.c_str(), "w");
  std::fputs("this is not an SQLite database, it only pretends to be one for the test", f);
  std::fclose(f);
  auto garbage = run(connect_database("sqlite:" + not_a_db.string()));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().starts_with("Falha ao conectar ao banco de dados SQLite: ")) << garbage.error();
}

}  // namespace
}  // namespace halvern::db
