#pragma once
// Shared fixtures of the database tests: a temporary HOME / XDG_CONFIG_HOME, a log captured into
// a file, SQLite's clock set by the test, and a way to run a task to its end.
#include "runtime/executor.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace halvern::db::testing {

// A fresh folder under the system temp dir with HOME and XDG_CONFIG_HOME pointed into it; both
// are restored and the folder removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_folder() const;  // $XDG_CONFIG_HOME/com.ostwick.halvern-app

 private:
  std::filesystem::path root_;
  std::string old_home_, old_xdg_;
  bool had_home_, had_xdg_;
};

// Installs a default logger that writes every level, in order, to one file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // without the time stamp: "[info] (op) message"
  std::string text() const;

 private:
  std::FILE* file_;
};

// SQLite's 'now' of every connection the process opens from now on: the real clock until
// set, else the given UTC instant (milliseconds since the epoch).
void install_test_clock();
void set_sqlite_now_ms(std::int64_t unix_ms);
void use_real_sqlite_clock();
std::int64_t unix_ms_of(const std::string& utc_text);  // "YYYY-MM-DD HH:MM:SS.mmm"

template <typename T>
T run(halvern::runtime::Task<T> task) {
  return halvern::runtime::block_on(std::move(task));
}

// A raw connection for reading and writing the file behind the repositories' backs.
std::vector<std::vector<std::string>> query(const std::filesystem::path& db, const std::string& sql);
void exec(const std::filesystem::path& db, const std::string& sql);

}  // namespace halvern::db::testing
