/*
 * Implements the database test helpers: a temporary home with redirected environment, a log
 * captured in one temporary file, a replaceable SQLite clock, and a raw connection for reads and
 * writes on the side. The clock copies SQLite's default VFS, swaps its two time callbacks and
 * registers the copy as the new default, so install_test_clock must run before the connections
 * under test are opened. After that, set_sqlite_now_ms and use_real_sqlite_clock only flip one
 * shared atomic. query opens and closes its own connection on every call and throws
 * std::runtime_error on any failure.
 */
#include "db_test_support.hpp"

#include "util/logging.hpp"

#include <sqlite3.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace halvern::db::testing {
namespace {

// Reports through had whether the variable existed, so restore can tell unset from set to an empty
// string.
std::string env_or(const char* name, bool& had) {
  const char* value = std::getenv(name);
  had = value != nullptr;
  return value ? value : "";
}

void restore(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvern-db-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable buffer; a throw here comes before any
  // variable is changed, and the destructor does not run.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  old_home_ = env_or("HOME", had_home_);
  old_xdg_ = env_or("XDG_CONFIG_HOME", had_xdg_);
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
}

TempHome::~TempHome() {
  // Restores the environment first; the error_code overload below keeps the destructor from
  // throwing.
  restore("HOME", had_home_, old_home_);
  restore("XDG_CONFIG_HOME", had_xdg_, old_xdg_);
  // SQLite removes its -wal and -shm files when a pool's last connection closes, which may be
  // happening right now on a blocking thread; a removal that races it is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (!ec) break;
  }
}

std::filesystem::path TempHome::config_folder() const { return root_ / "config" / "com.ostwick.halvern-app"; }

// One file backs both streams, so every level lands in it in the order written.
LogCapture::LogCapture() : file_(std::tmpfile()) {
  spdlog::set_default_logger(halvern::util::make_std_streams_logger(file_, file_));
}

LogCapture::~LogCapture() {
  // The standard logger is installed before the file is closed so nothing writes to a closed
  // stream.
  spdlog::set_default_logger(halvern::util::make_std_streams_logger(stdout, stderr));
  std::fclose(file_);
}

std::string LogCapture::text() const {
  // Flushes pending output and reads from the start, then seeks to the end so later log writes
  // append and the switch from reading back to writing is allowed.
  std::fflush(file_);
  std::rewind(file_);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
  std::fseek(file_, 0, SEEK_END);
  return text;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  // A trailing newline gives no empty last line because the loop stops once start reaches the
  // size.
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // "[YYYY-MM-DD HH:MM:SS.mmm] " is 26 characters.
    out.push_back(line.size() > 26 ? line.substr(26) : line);
    start = end + 1;
  }
  return out;
}

namespace {

// -1 means the real clock; atomic because SQLite may call the clock on threads other than the
// test's.
std::atomic<std::int64_t> fixed_now_ms{-1};
// Static storage because SQLite keeps the pointer after registration.
sqlite3_vfs clock_vfs;
sqlite3_vfs* real_vfs = nullptr;

// SQLite's int64 clock counts milliseconds on the Julian day scale, so adding this offset converts
// a Unix millisecond count; a pinned instant of 0 returns the offset itself.
constexpr std::int64_t kUnixEpochJulianMs = 210866760000000LL;

int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  const auto fixed = fixed_now_ms.load();
  if (fixed < 0) return real_vfs->xCurrentTimeInt64(real_vfs, out);
  (void)vfs;
  *out = kUnixEpochJulianMs + fixed;
  return SQLITE_OK;
}

int current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  current_time_int64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

}  // namespace

void install_test_clock() {
  // Later calls return early so real_vfs is never overwritten with the copy.
  if (real_vfs) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  clock_vfs = *real_vfs;
  clock_vfs.zName = "halvern-test-clock";
  clock_vfs.xCurrentTime = current_time;
  clock_vfs.xCurrentTimeInt64 = current_time_int64;
  // Registered as the default, so any later open that names no VFS uses it; every other callback
  // is the real one's.
  sqlite3_vfs_register(&clock_vfs, 1);
}

void set_sqlite_now_ms(std::int64_t unix_ms) { fixed_now_ms = unix_ms; }
void use_real_sqlite_clock() { fixed_now_ms = -1; }

std::int64_t unix_ms_of(const std::string& utc_text) {
  std::tm tm{};
  int millis = 0;
  // Six fields are required; milliseconds are optional and read as an integer, so they must be
  // written with three digits: "22:20:30.999" adds 999 ms.
  if (std::sscanf(utc_text.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis) < 6) {
    throw std::runtime_error("bad instant " + utc_text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC whatever the local zone.
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

std::vector<std::vector<std::string>> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // Opens without create, so a missing file is an error; the handle is closed even after a failed
  // open.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db.string());
  }
  // Waits up to 5000 ms for locks held by the repositories' own connections.
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error(error);
  }
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // Values are taken as bytes, so integers come back as their decimal text and NULL as
      // "<null>".
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, i));
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : std::string("<null>"));
    }
    rows.push_back(std::move(row));
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(handle);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  if (!error.empty()) throw std::runtime_error(error);
  return rows;
}

// Drops the rows but keeps every throw, so a refused statement fails the caller.
void exec(const std::filesystem::path& db, const std::string& sql) { (void)query(db, sql); }

}  // namespace halvern::db::testing
