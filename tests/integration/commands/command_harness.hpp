#pragma once
// The program's four shared objects on real parts, for driving the commands through the dispatcher
// and the routines on the same objects: the dev vendor over HTTPS on loopback (one per test
// executable), a migrated SQLite file and the user's NSS database under a fresh HOME per test, and
// the user's private temporary folder under a TMPDIR of the test's own.
//
// Every log line of a test is recorded (level, text, arrival time); at the end of each test no line
// may carry a token or a password the test met.
#include "api/clients/api_client.hpp"
#include "db/db_client.hpp"
#include "dev_vendor_fixture.hpp"
#include "runtime/executor.hpp"
#include "shell/ipc.hpp"
#include "shell/state_registry.hpp"
#include "state/app_auth_state.hpp"
#include "stores/stores_client.hpp"
#include "../../support/recording_reply.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvern::testing {
// Failures print the answer itself.
inline void PrintTo(const Answer& answer, std::ostream* os) {
  *os << (answer.resolved ? "resolved " : "rejected ") << answer.json_text;
}
}  // namespace halvern::testing

namespace halvern::cmdtest {

using testing::Answer;

// Runs a task on the run time to its end and gives its value (no default-constructible result needed).
template <typename T>
T run(boost::asio::awaitable<T> task) {
  auto wrapped = runtime::block_on([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    auto value = co_await std::move(t);
    co_return std::optional<T>(std::move(value));
  }(std::move(task)));
  return std::move(*wrapped);
}
void run(boost::asio::awaitable<void> task);

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// Keeps every record the default logger writes and lets a test wait for a line.
class LogRecorder {
 public:
  void add(LogLine line);
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  // Waits until `count` lines equal to `text` have arrived; false at the deadline.
  bool wait_for(const std::string& text, std::size_t count = 1,
                std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  void clear();

  // The next task that writes `text` stays in that call, its line recorded, until `go_on` (or 30
  // seconds): a test can put other work at that point of a task.
  void stop_at(std::string text) const;
  void go_on() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
  mutable std::optional<std::string> stop_at_;
  mutable bool going_on_ = false;
};

// The lines in `all` that belong to the given operations (their "(op) " prefix), in order.
std::vector<std::string> lines_of(const std::vector<std::string>& all, const std::vector<std::string>& operations);

// The dev vendor of the executable; started on first use.
dev_vendor::DevVendor& vendor();

class CommandTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Dispatches a command with the JSON text of its argument object and waits for its one answer.
  Answer call(const std::string& name, const std::string& args_json = "{}");
  // Signs in through the command as one of the vendor's users; the answer must be the user record.
  void sign_in(const dev_vendor::data::DemoUser& user);
  const dev_vendor::data::DemoUser& ana() const { return dev_vendor::data::kUsers[0]; }

  std::optional<std::string> access_token();
  std::optional<std::string> crypto_token();
  void hold(std::optional<std::string> access, std::optional<std::string> crypto);
  bool session_held() { return call("check_auth_command") == Answer{true, "true"}; }

  // The stored session through the repository (the token revealed), or none.
  std::optional<db::AuthSession> stored_session();
  void store_session(const std::string& refresh_token, const std::string& expires_at);

  struct Row {
    std::string cert_id, thumbprint, subject, lifetime_secs, installed_at;
  };
  std::vector<Row> cert_rows();
  std::optional<Row> cert_row(const std::string& cert_id);
  void insert_row(const std::string& cert_id, const std::string& thumbprint, const std::string& installed_at,
                  long long lifetime_secs = 43200);
  // Runs SQL on the database file behind the program's back (a connection of its own).
  void exec_sql(const std::string& sql);
  std::vector<std::vector<std::string>> query_sql(const std::string& sql);

  // SHA-1 of every certificate in the user's NSS database, as certutil lists them (upper-case hex).
  std::set<std::string> store_thumbprints();
  std::filesystem::path nss_db_dir() const;
  // Files in the user's private temporary folder.
  std::vector<std::string> temp_files() const;
  std::filesystem::path private_temp_folder() const;

  std::vector<dev_vendor::RecordedRequest> requests();
  std::vector<std::string> request_targets();  // "METHOD target"
  // A certificate's password and file, fetched behind the program's back.
  std::string cert_password(const std::string& cert_id);
  std::string cert_file(const std::string& cert_id);

  void remember_secret(const std::string& secret);
  std::vector<std::string> log_texts() const { return log_.texts(); }
  std::vector<LogLine> log_lines() const { return log_.lines(); }
  const LogRecorder& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // What went to the two streams: Info and below to standard output, Warn and above to standard error.
  std::string stdout_text() const;
  std::string stderr_text() const;

  std::filesystem::path root_;
  std::filesystem::path config_folder_;
  std::shared_ptr<shell::StateRegistry> registry_;
  std::shared_ptr<state::AppAuthState> auth_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<db::DbClient> db_;
  std::shared_ptr<stores::StoresClient> stores_;

 private:
  void check_no_secret_logged();
  LogRecorder log_;
  std::set<std::string> secrets_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Unpadded base64url, for the token payloads the tests make up.
std::string base64url(const std::string& bytes);

}  // namespace halvern::cmdtest
