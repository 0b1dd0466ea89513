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

constexpr std::string_view kDeleteSession =
    "DELETE FROM auth_session WHERE id = 1 RETURNING refresh_token, expires_at";

constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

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
      auto stmt = db.prepare_cached(kUpsertSession);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind_text(1, stored); !bound) return bound;
      if (auto bound = stmt->bind_text(2, expires_at); !bound) return bound;
      auto done = stmt->step();
      if (!done) return std::unexpected(done.error());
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

boost::asio::awaitable<std::expected<std::string, DbError>> AuthSessionRepository::delete_session() const {
  spdlog::info("(AuthSessionRepository::delete_session) deleting session");
  auto query = pool.run([](Connection& db) -> std::expected<std::string, std::string> {
    auto stmt = db.prepare_cached(kDeleteSession);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kNoRows));
    auto session = AuthSession::from_row(stmt->row());
    if (!session) return std::unexpected(session.error());
    // The deletion commits when the statement finishes; a failed commit must not pass as done.
    auto finished = stmt->step();
    if (!finished) return std::unexpected(finished.error());
    return std::move(session->refresh_token);
  });
  auto deleted = co_await std::move(query);
  if (deleted) {
    auto revealing = run_blocking([stored = *deleted] { return reveal(stored); });
    auto token = co_await std::move(revealing);
    deleted = std::move(token);
  }
  if (!deleted) {
    spdlog::error("(AuthSessionRepository::delete_session) error: {}", deleted.error());
    co_return std::unexpected(DbError(deleted.error()));
  }
  spdlog::info("(AuthSessionRepository::delete_session) session deleted successfully");
  co_return std::move(*deleted);
}

}  // namespace halvern::db
