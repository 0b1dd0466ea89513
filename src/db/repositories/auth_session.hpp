#pragma once
// The one stored session (table auth_session, row id 1). The refresh token is stored in the
// user's protected form and given out as the token; a value stored in the clear is read as the
// token itself and protected at the next upsert. No log line carries a token.
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace halvern::db {

struct AuthSession {
  std::string refresh_token;
  std::string expires_at;  // RFC 3339, stored and given back unchanged

  // By column name: "refresh_token", then "expires_at", each as text.
  static std::expected<AuthSession, std::string> from_row(const Row& row);
  bool operator==(const AuthSession&) const = default;
};

class AuthSessionRepository {
 public:
  explicit AuthSessionRepository(Pool pool) : pool(std::move(pool)) {}

  boost::asio::awaitable<std::expected<std::optional<AuthSession>, DbError>> get_session() const;
  boost::asio::awaitable<std::expected<void, DbError>> upsert_session(std::string refresh_token,
                                                                      std::string expires_at) const;
  // The refresh routine's store: replaces the session only while the stored one is still the one
  // whose token was `read_refresh_token`. false: it was deleted or replaced meanwhile (a sign-out
  // or a sign-in), and nothing is written.
  boost::asio::awaitable<std::expected<bool, DbError>> replace_session(std::string read_refresh_token,
                                                                       std::string refresh_token,
                                                                       std::string expires_at) const;
  // Gives the deleted row's refresh token; an empty table is a failure. A row whose token cannot be
  // revealed is not deleted.
  boost::asio::awaitable<std::expected<std::string, DbError>> delete_session() const;
  // The refresh routine's delete of an expired session: deletes the row only while it is still the
  // one whose token was `read_refresh_token`. false: it was deleted or replaced meanwhile, and
  // nothing is deleted.
  boost::asio::awaitable<std::expected<bool, DbError>> delete_read_session(std::string read_refresh_token) const;

  Pool pool;
};

}  // namespace halvern::db
