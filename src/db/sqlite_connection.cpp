/*
 * Wraps the SQLite C API. Connection::open configures the handle, and prepare_cached keeps up to
 * kStatementCacheSize compiled statements in a most-recent-first list with a text-keyed index.
 * Each statement is lent out as a Statement that binds "$n" parameters and steps. Row decodes the
 * current row by column name and accepts only the exact storage class asked for. Statements and
 * Rows hold the Connection's raw handles, and the Connection finalizes every cached statement when
 * it is destroyed, so neither may outlive it.
 */
#include "db/sqlite_connection.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvern::db {
namespace {

// Uses the extended code because open switches extended result codes on.
std::string database_error(sqlite3* db) {
  return fmt::format("error returned from database: (code: {}) {}", sqlite3_extended_errcode(db),
                     sqlite3_errmsg(db));
}

// The default branch covers SQLITE_NULL and any other value.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Example: column "subject", wanted "TEXT", found SQLITE_NULL gives: error occurred while decoding
// column "subject": mismatched types; expected TEXT, found NULL.
std::string decode_error(std::string_view column, std::string_view wanted, int found) {
  return fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}",
                     column, wanted, storage_class_name(found));
}

}  // namespace

// Scans the result columns on every call and compares names exactly and case-sensitively. With
// duplicate names, the first one wins.
std::expected<int, std::string> Row::index_of(std::string_view column) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    if (column == sqlite3_column_name(stmt_, i)) return i;
  }
  return std::unexpected(fmt::format("no column found for name: {}", column));
}

std::expected<std::string, std::string> Row::text(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  // No conversion is attempted: an INTEGER or NULL value fails here rather than being turned into
  // text.
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_TEXT) return std::unexpected(decode_error(column, "TEXT", type));
  // Text is fetched before its byte count, and both are copied at once, because the pointer is
  // valid only until the next step or reset.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *index)));
}

std::expected<std::int64_t, std::string> Row::int64(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  const int type = sqlite3_column_type(stmt_, *index);
  // Only a true INTEGER passes; a REAL or a numeric TEXT value is rejected.
  if (type != SQLITE_INTEGER) return std::unexpected(decode_error(column, "INTEGER", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, *index));
}

std::expected<std::string, std::string> Row::blob(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_BLOB) return std::unexpected(decode_error(column, "BLOB", type));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, *index));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *index)));
}

// The moved-from Statement is left with a null handle, so its destructor does not reset the
// statement that the new owner now uses.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Resets instead of finalizing because the statement stays in the Connection's cache. The next
// borrower therefore starts at the first row with no leftover bindings.
Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// Example: number 3 looks up "$3". SQLite returns index 0 for an unknown name, so binding $6 on
// kInsertCert fails with "no parameter named $6".
std::expected<int, std::string> Statement::parameter_index(int number) const {
  const std::string name = "$" + std::to_string(number);
  const int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
  if (index == 0) return std::unexpected(fmt::format("no parameter named {}", name));
  return index;
}

std::expected<void, std::string> Statement::bind_text(int number, std::string_view value) {
  auto index = parameter_index(number);
  if (!index) return std::unexpected(index.error());
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string_view need not outlive
  // this call.
  if (sqlite3_bind_text64(stmt_, *index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(connection_->last_error());
  }
  return {};
}

std::expected<void, std::string> Statement::bind_blob(int number, std::string_view value) {
  auto index = parameter_index(number);
  if (!index) return std::unexpected(index.error());
  if (sqlite3_bind_blob64(stmt_, *index, value.data(), value.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(connection_->last_error());
  }
  return {};
}

std::expected<void, std::string> Statement::bind_int64(int number, std::int64_t value) {
  auto index = parameter_index(number);
  if (!index) return std::unexpected(index.error());
  if (sqlite3_bind_int64(stmt_, *index, value) != SQLITE_OK) return std::unexpected(connection_->last_error());
  return {};
}

// Only ROW and DONE count as success. A lock still held after the busy time-out, or any other
// failure, becomes the connection's error text.
std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(connection_->last_error());
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX selects multi-thread mode, so one connection must not be used by two threads at once.
  // URI allows "file:" names with query options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE |
                    SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still produce a handle that carries the message; otherwise only the
    // generic text for the code exists. Either way the handle is closed.
    std::string error = db ? database_error(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Set before any statement runs, so every later last_error reports extended codes.
  sqlite3_extended_result_codes(db, 1);
  // From here the Connection owns the handle, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  if (auto on = connection->execute_script("PRAGMA foreign_keys = ON;"); !on) return std::unexpected(on.error());
  // Reads the file's header and schema, so a file that is not a database fails here, at open,
  // and not at the first statement.
  if (auto read = connection->execute_script("SELECT count(*) FROM sqlite_schema;"); !read) {
    return std::unexpected(read.error());
  }
  return connection;
}

Connection::~Connection() {
  // Cached statements are finalized before the handle is closed.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

std::expected<Statement, std::string> Connection::prepare_cached(std::string_view sql) {
  // A hit moves the entry to the front of the list. The index's iterators and string_view keys
  // stay valid because splicing list nodes neither moves nor copies them.
  if (auto found = index_.find(sql); found != index_.end()) {
    cache_.splice(cache_.begin(), cache_, found->second);
    return Statement(this, found->second->second);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  // When 100 statements are cached, the back entry (the least recently used) is dropped before
  // adding, so the size never exceeds the limit. Its index entry is erased first because that key
  // views the string stored in the list node.
  if (cache_.size() >= kStatementCacheSize) {
    auto& oldest = cache_.back();
    index_.erase(oldest.first);
    sqlite3_finalize(oldest.second);
    cache_.pop_back();
  }
  cache_.emplace_front(std::string(sql), stmt);
  // The key views the list's own copy of the SQL, not the caller's buffer, so callers may pass
  // temporaries.
  index_.emplace(cache_.front().first, cache_.begin());
  return Statement(this, stmt);
}

std::expected<void, std::string> Connection::execute_script(const std::string& sql) {
  // sqlite3_exec runs each statement in order and stops at the first error. Result rows are
  // discarded.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

// Goes through the cache, so "SELECT 1" stays prepared between pings. It is true only if a row
// comes back; a step error or no row gives false.
bool Connection::ping() {
  auto stmt = prepare_cached("SELECT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  return row.has_value() && *row;
}

std::string Connection::last_error() const { return database_error(db_); }

}  // namespace halvern::db
