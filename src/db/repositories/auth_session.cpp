#include "db/repositories/auth_session.hpp"

#include "db/blocking.hpp"
#include "platform/protection/data_protection.hpp"

#include <spdlog/spdlog.h>

#include <string_view>

namespace halvern::db {
namespace {

constexpr std::string_view kSelectSession = R"(
        SELECT refresh_token, expires_at
        FROM auth_session
        WHERE id = 1
        )";

constexpr std::string_view kUpsertSession = R"(
        INSERT OR REPLACE INTO auth_session (id, refresh_token, expires_at)
        VALUES (1, $1, $2)
        )";

// The upsert's statement, made conditional: it writes only while the row still holds $3.
constexpr std::string_view kReplaceSession = R"(
        INSERT OR REPLACE INTO auth_session (id, refresh_token, expires_at)
        SELECT 1, $1, $2
        WHERE EXISTS (SELECT 1 FROM auth_session WHERE id = 1 AND refresh_token = $3)
        )";

constexpr std::string_view kSelectStored = "SELECT refresh_token FROM auth_session WHERE id = 1";

// Only the row that was read and revealed is deleted: a row that changed in between is read again.
constexpr std::string_view kDeleteSession =
    "DELETE FROM auth_session WHERE id = 1 AND refresh_token = $1 RETURNING refresh_token, expires_at";

constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";
constexpr int kDeleteAttempts = 3;

// Blocking: may reach the Secret Service the first time.
std::expected<std::string, std::string> reveal(const std::string& stored) {
  if (!platform::is_protected_form(stored)) return stored;  // a token stored in the clear
  auto token = platform::unprotect(stored);
  if (!token) return std::unexpected("could not unprotect the stored refresh token: " + token.error());
  return token;
}

std::expected<std::string, std::string> protect(const std::string& token) {
  auto protected_token = platform::protect(token);
  if (!protected_token) return std::unexpected("could not protect the refresh token: " + protected_token.error());
  return protected_token;
}

// The stored column as it is in the file (the protected form, or an older clear value); none
// when there is no row. A value that is not text comes back as the decoding error.
std::expected<std::optional<std::string>, std::string> stored_value(Connection& db) {
  auto stmt = db.prepare_cached(kSelectStored);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto text = stmt->row().text("refresh_token");
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// A row that holds anything but the protected form (a token from an older file) is about to be
// overwritten or deleted: zero the freed bytes instead of leaving them in the page.
void zero_freed_bytes(Connection& db) { (void)db.execute_script("PRAGMA secure_delete = ON"); }

bool overwrites_clear_value(Connection& db) {
  auto previous = stored_value(db);
  if (previous && !*previous) return false;
  const bool clear = !previous || !platform::is_protected_form(**previous);
  if (clear) zero_freed_bytes(db);
  return clear;
}

// Moves the rewritten page into the file and empties the write-ahead log, where the page with the
// clear token would otherwise stay until SQLite's next automatic checkpoint.
void checkpoint_after_clear_value(Connection& db, std::string_view operation) {
  int log_frames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &checkpointed);
  // A failure, so an Error line: the program's only Warn is a failed removal in the clean-up.
  if (rc != SQLITE_OK) {
    spdlog::error("(AuthSessionRepository::{}) checkpoint after removing a clear token: {}", operation,
                 db.last_error());
  }
}

// Deletes the row while it still holds the stored value; false when another value has replaced it.
// A clear value leaves no bytes behind, in the file's free pages or in the write-ahead log.
std::expected<bool, std::string> delete_stored_row(Connection& db, const std::string& stored,
                                                   std::string_view operation) {
  const bool deletes_clear_value = !platform::is_protected_form(stored);
  if (deletes_clear_value) zero_freed_bytes(db);
  {
    auto stmt = db.prepare_cached(kDeleteSession);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, stored); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    // The deletion commits when the statement finishes; a failed commit must not pass as done.
    auto finished = stmt->step();
    if (!finished) return std::unexpected(finished.error());
  }
  if (deletes_clear_value) checkpoint_after_clear_value(db, operation);
  return true;
}

}  // namespace

std::expected<AuthSession, std::string> AuthSession::from_row(const Row& row) {
  auto refresh_token = row.text("refresh_token");
  if (!refresh_token) return std::unexpected(refresh_token.error());
  auto expires_at = row.text("expires_at");
  if (!expires_at) return std::unexpected(expires_at.error());
  return AuthSession{std::move(*refresh_token), std::move(*expires_at)};
}

boost::asio::awaitable<std::expected<std::optional<AuthSession>, DbError>> AuthSessionRepository::get_session() const {
  spdlog::info("(AuthSessionRepository::get_session) fetching session");
  auto query = pool.run([](Connection& db) -> std::expected<std::optional<AuthSession>, std::string> {
    auto stmt = db.prepare_cached(kSelectSession);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto session = AuthSession::from_row(stmt->row());
    if (!session) return std::unexpected(session.error());
    return std::move(*session);
  });
  auto found = co_await std::move(query);
  if (found && *found) {
    auto revealing = run_blocking([stored = (*found)->refresh_token] { return reveal(stored); });
    auto token = co_await std::move(revealing);
    if (token) {
      (*found)->refresh_token = std::move(*token);
    } else {
      found = std::unexpected(token.error());
    }
  }
  if (!found) {
    spdlog::error("(AuthSessionRepository::get_session) error: {}", found.error());
    co_return std::unexpected(DbError(found.error()));
  }
  spdlog::info("(AuthSessionRepository::get_session) session fetched successfully");
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<void, DbError>> AuthSessionRepository::upsert_session(
    std::string refresh_token, std::string expires_at) const {
  spdlog::info("(AuthSessionRepository::upsert_session) expires_at={}", expires_at);
  std::expected<void, std::string> saved;
  // Awaitables are made in statements of their own: g++ 12 mishandles temporaries that live
  // inside a co_await expression.
  auto protecting = run_blocking([token = std::move(refresh_token)] { return protect(token); });
  auto protected_token = co_await std::move(protecting);
  if (!protected_token) {
    saved = std::unexpected(protected_token.error());
  } else {
    auto query = pool.run([stored = std::move(*protected_token),
                               expires_at](Connection& db) -> std::expected<void, std::string> {
      const bool rewrites_clear_value = overwrites_clear_value(db);
      auto stmt = db.prepare_cached(kUpsertSession);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_text(1, stored); !bound) return bound;
      if (auto bound = stmt->bind_text(2, expires_at); !bound) return bound;
      auto done = stmt->step();
      if (!done) return std::unexpected(done.error());
      if (rewrites_clear_value) checkpoint_after_clear_value(db, "upsert_session");
      return {};
    });
    saved = co_await std::move(query);
  }
  if (!saved) {
    spdlog::error("(AuthSessionRepository::upsert_session) error: {}", saved.error());
    co_return std::unexpected(DbError(saved.error()));
  }
  spdlog::info("(AuthSessionRepository::upsert_session) session saved successfully");
  co_return std::expected<void, DbError>{};
}

boost::asio::awaitable<std::expected<bool, DbError>> AuthSessionRepository::replace_session(
    std::string read_refresh_token, std::string refresh_token, std::string expires_at) const {
  spdlog::info("(AuthSessionRepository::replace_session) expires_at={}", expires_at);
  std::expected<bool, std::string> saved;
  auto protecting = run_blocking([token = std::move(refresh_token)] { return protect(token); });
  auto protected_token = co_await std::move(protecting);
  if (!protected_token) {
    saved = std::unexpected(protected_token.error());
  } else {
    auto query = pool.run([stored = std::move(*protected_token), expires_at,
                           read = std::move(read_refresh_token)](Connection& db) -> std::expected<bool, std::string> {
      auto previous = stored_value(db);
      if (!previous) return std::unexpected(previous.error());
      if (!*previous) return false;  // signed out meanwhile
      auto current = reveal(**previous);
      if (!current) return std::unexpected(current.error());
      if (*current != read) return false;  // another sign-in replaced it

      const bool rewrites_clear_value = overwrites_clear_value(db);
      auto stmt = db.prepare_cached(kReplaceSession);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_text(1, stored); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind_text(2, expires_at); !bound) return std::unexpected(bound.error());
      if (auto bound = stmt->bind_text(3, **previous); !bound) return std::unexpected(bound.error());
      auto done = stmt->step();
      if (!done) return std::unexpected(done.error());
      // The row is compared again by the statement itself: a change since the read updates nothing.
      const bool replaced = sqlite3_changes(db.handle()) == 1;
      if (replaced && rewrites_clear_value) checkpoint_after_clear_value(db, "replace_session");
      return replaced;
    });
    saved = co_await std::move(query);
  }
  if (!saved) {
    spdlog::error("(AuthSessionRepository::replace_session) error: {}", saved.error());
    co_return std::unexpected(DbError(saved.error()));
  }
  if (*saved) {
    spdlog::info("(AuthSessionRepository::replace_session) session saved successfully");
  } else {
    spdlog::info("(AuthSessionRepository::replace_session) the session read earlier is gone - nothing saved");
  }
  co_return *saved;
}

boost::asio::awaitable<std::expected<std::string, DbError>> AuthSessionRepository::delete_session() const {
  spdlog::info("(AuthSessionRepository::delete_session) deleting session");
  // The token is revealed before anything is deleted: a row that cannot be read stays.
  auto query = pool.run([](Connection& db) -> std::expected<std::string, std::string> {
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
      std::string stored;
      {
        auto select = db.prepare_cached(kSelectSession);
        if (!select) return std::unexpected(select.error());
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string(kNoRows));
        auto session = AuthSession::from_row(select->row());
        if (!session) return std::unexpected(session.error());
        stored = std::move(session->refresh_token);
      }
      auto token = reveal(stored);
      if (!token) return std::unexpected(token.error());

      auto deleted = delete_stored_row(db, stored, "delete_session");
      if (!deleted) return std::unexpected(deleted.error());
      if (!*deleted) continue;  // replaced since the read: read the new row
      return std::move(*token);
    }
    return std::unexpected(std::string("the stored session kept changing while it was being deleted"));
  });
  auto deleted = co_await std::move(query);
  if (!deleted) {
    spdlog::error("(AuthSessionRepository::delete_session) error: {}", deleted.error());
    co_return std::unexpected(DbError(deleted.error()));
  }
  spdlog::info("(AuthSessionRepository::delete_session) session deleted successfully");
  co_return std::move(*deleted);
}

boost::asio::awaitable<std::expected<bool, DbError>> AuthSessionRepository::delete_read_session(
    std::string read_refresh_token) const {
  spdlog::info("(AuthSessionRepository::delete_read_session) deleting session");
  auto query = pool.run([read = std::move(read_refresh_token)](Connection& db) -> std::expected<bool, std::string> {
    auto stored = stored_value(db);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return false;  // signed out meanwhile
    auto current = reveal(**stored);
    if (!current) return std::unexpected(current.error());
    if (*current != read) return false;  // another sign-in replaced it

    // False when the row was replaced between the read and the statement.
    return delete_stored_row(db, **stored, "delete_read_session");
  });
  auto deleted = co_await std::move(query);
  if (!deleted) {
    spdlog::error("(AuthSessionRepository::delete_read_session) error: {}", deleted.error());
    co_return std::unexpected(DbError(deleted.error()));
  }
  if (*deleted) {
    spdlog::info("(AuthSessionRepository::delete_read_session) session deleted successfully");
  } else {
    spdlog::info("(AuthSessionRepository::delete_read_session) the session read earlier is gone - nothing deleted");
  }
  co_return *deleted;
}

}  // namespace halvern::db
