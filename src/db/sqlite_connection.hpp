#pragma once
// One SQLite connection with the program's options (read-write, create, multi-thread mode,
// private cache, URI names, foreign keys on, busy time-out 5 s) and its cache of prepared
// statements. Used by one thread at a time; every call blocks.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvern::db {

inline constexpr std::size_t kStatementCacheSize = 100;
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class Connection;

// A result row of a stepped statement, read by column name.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::expected<std::string, std::string> text(std::string_view column) const;
  std::expected<std::int64_t, std::string> int64(std::string_view column) const;
  std::expected<std::string, std::string> blob(std::string_view column) const;

 private:
  std::expected<int, std::string> index_of(std::string_view column) const;
  sqlite3_stmt* stmt_;
};

// A cached prepared statement lent out for one use; reset and unbound when it goes.
class Statement {
 public:
  Statement(Connection* connection, sqlite3_stmt* stmt) : connection_(connection), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the parameter named "$<number>".
  std::expected<void, std::string> bind_text(int number, std::string_view value);
  std::expected<void, std::string> bind_int64(int number, std::int64_t value);
  std::expected<void, std::string> bind_blob(int number, std::string_view value);
  // true: a row is ready (read it with row()); false: the statement has finished.
  std::expected<bool, std::string> step();
  Row row() const { return Row(stmt_); }

 private:
  std::expected<int, std::string> parameter_index(int number) const;
  Connection* connection_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared at its first use on this connection and kept (least recently used goes first).
  std::expected<Statement, std::string> prepare_cached(std::string_view sql);
  // Runs SQL text that may hold several statements, without caching it.
  std::expected<void, std::string> execute_script(const std::string& sql);
  // The pool's test before a connection is handed out.
  bool ping();

  // "error returned from database: (code: N) <SQLite's message>"
  std::string last_error() const;
  sqlite3* handle() const { return db_; }
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  using CacheList = std::list<std::pair<std::string, sqlite3_stmt*>>;
  CacheList cache_;
  std::unordered_map<std::string_view, CacheList::iterator> index_;
};

}  // namespace halvern::db
