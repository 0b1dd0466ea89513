/*
 * Provides the per-test environment for the command integration tests: each test gets a fresh
 * temporary root that HOME, XDG_CONFIG_HOME and TMPDIR point into, a migrated database, an API
 * client aimed at one dev vendor shared by the whole process, and a state registry that `call`
 * hands to `invoke_handler`. Log output goes to two temporary files and also to a LogRecorder,
 * which lets a test wait for given lines or pause the logging task at one line until `go_on`.
 * Secrets gathered from sign-ins, tokens, stored sessions and the vendor's recorded requests are
 * checked against every recorded log line in TearDown. The remaining helpers read the SQLite file
 * directly, list the NSS store through `certutil`, and inspect the private temp folder. SetUp must
 * run before any helper, and TearDown undoes its logger and environment changes.
 */
#include "command_harness.hpp"

#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/migrations.hpp"
#include "lib/invoke_handler.hpp"
#include "platform/nss/nss_runtime.hpp"
#include "platform/nss/user_db_location.hpp"
#include "util/logging.hpp"

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace halvern::cmdtest {
namespace {

namespace fs = std::filesystem;
using dev_vendor::DevVendor;

// The recorder locks on its own, so a task that `stop_at` keeps in its call holds no lock of the
// logger's that other tasks' lines would wait for.
class RecorderSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RecorderSink(LogRecorder& recorder) : recorder_(recorder) {}

 protected:
  // Only the raw payload is kept, without the logger's formatting, stamped with a steady clock so
  // tests can order lines; concurrent calls rely on LogRecorder's own mutex because this sink's
  // mutex does nothing.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    recorder_.add(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                          std::chrono::steady_clock::now()});
  }
  void flush_() override {}

 private:
  LogRecorder& recorder_;
};

// Flushes and rewinds to read everything written so far, then seeks back to the end so the
// logger's later writes append rather than overwrite what was read.
std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return text;
}

// Each embedded quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s' and the shell sees one argument.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the command through the shell and returns its standard output; a failed popen gives an
// empty string, and the exit status is ignored.
std::string capture(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Returns the uppercase hex SHA-1 of the first certificate in the PEM text (40 characters for the
// 20-byte digest), or an empty string when no certificate parses.
std::string sha1_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), md, &length);
  X509_free(cert);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble then low nibble, so byte 0x3A becomes "3A".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// A function-local static keeps one DevVendor alive across every test in the process; `vendor()`
// fills it on first use.
std::unique_ptr<DevVendor>& vendor_slot() {
  static std::unique_ptr<DevVendor> slot;
  return slot;
}

// The vendor's own secrets have fixed shapes: access and crypto tokens, and the refresh tokens,
// which are JSON Web Tokens (their header always begins with "eyJ").
const std::regex& token_shape() {
  static const std::regex shape(R"((at|ct)\.[0-9a-f]{48}|eyJ[A-Za-z0-9_-]{10,})");
  return shape;
}

}  // namespace

// Reuses the value-returning `run` by wrapping the task in a coroutine that yields 0 once the task
// finishes.
void run(boost::asio::awaitable<void> task) {
  (void)run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<int> {
    co_await std::move(t);
    co_return 0;
  }(std::move(task)));
}

// Appends the line and wakes waiters before checking for a stop, so `wait_for` callers see it even
// while this task is paused. A match clears `stop_at_`, making the pause fire once; the wait
// releases the mutex, so other tasks keep logging, and it ends on `go_on` or after 30 seconds.
// Resetting `going_on_` readies the next stop.
void LogRecorder::add(LogLine line) {
  std::unique_lock lock(mutex_);
  const bool stops = stop_at_ && *stop_at_ == line.text;
  lines_.push_back(std::move(line));
  cv_.notify_all();
  if (!stops) return;
  stop_at_.reset();
  (void)cv_.wait_for(lock, std::chrono::seconds(30), [&] { return going_on_; });
  going_on_ = false;
}

// Resetting `going_on_` keeps an earlier `go_on` from releasing this new stop at once.
void LogRecorder::stop_at(std::string text) const {
  std::lock_guard lock(mutex_);
  stop_at_ = std::move(text);
  going_on_ = false;
}

// Notifies after dropping the lock so the paused task can take the mutex as soon as it wakes.
void LogRecorder::go_on() const {
  {
    std::lock_guard lock(mutex_);
    going_on_ = true;
  }
  cv_.notify_all();
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogRecorder::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

// True once at least `count` lines equal `text` exactly, false at the deadline; a count of 0 is
// met at once.
bool LogRecorder::wait_for(const std::string& text, std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, deadline, [&] {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                  [&](const LogLine& l) { return l.text == text; })) >= count;
  });
}

// Only the lines are dropped; a pending `stop_at` stays armed.
void LogRecorder::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Keeps lines that begin with "(op)" for any listed operation, in their original order; the break
// stops a line from being added twice when several operations match. For example "(sign_in) ok"
// passes for {"sign_in"}.
std::vector<std::string> lines_of(const std::vector<std::string>& all, const std::vector<std::string>& operations) {
  std::vector<std::string> out;
  for (const auto& line : all) {
    for (const auto& op : operations) {
      if (line.rfind("(" + op + ")", 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

// On a failed start the exception leaves the slot empty, so the next call tries again.
DevVendor& vendor() {
  auto& slot = vendor_slot();
  if (!slot) {
    auto started = DevVendor::start();
    if (!started) throw std::runtime_error("the dev vendor did not start: " + started.error());
    slot = std::move(*started);
  }
  return *slot;
}

// Saves the four variables so TearDown can restore each one, or unset it if it was absent.
void CommandTest::SetUp() {
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
    const char* value = std::getenv(name);
    saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // mkdtemp rewrites the XXXXXX in place, hence passing the string's own buffer.
  std::string tmpl = (fs::temp_directory_path() / "halvern-cmd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  // The two tmpfiles back `stdout_text` and `stderr_text`; the previous default logger is kept for
  // TearDown.
  out_ = std::tmpfile();
  err_ = std::tmpfile();
  previous_logger_ = spdlog::default_logger();
  auto logger = util::make_std_streams_logger(out_, err_);
  logger->sinks().push_back(std::make_shared<RecorderSink>(log_));
  spdlog::set_default_logger(logger);

  // Clearing the vendor's faults and recorded requests makes each test see only its own traffic.
  auto& v = vendor();
  ASSERT_TRUE(v.clear_faults());
  ASSERT_TRUE(v.clear_requests());

  config_folder_ = root_ / "config" / "com.ostwick.halvern-app";
  auto migrated = db::migrate_database(config_folder_);
  ASSERT_TRUE(migrated) << migrated.error();
  auto pool = run(db::connect_database(db::database_connection_text(config_folder_)));
  ASSERT_TRUE(pool) << pool.error();
  db_ = std::make_shared<db::DbClient>(std::move(*pool));

  auth_ = state::AppAuthState::create();
  api::ApiClientOptions options;
  // A 5 ms retry base keeps tests that exercise retries fast; the vendor's CA file lets the client
  // trust its certificate.
  options.retry_base_interval = std::chrono::milliseconds(5);
  options.extra_ca_file = v.ca_file();
  auto api = api::ApiClient::create(v.base_url(), auth_->access_token, auth_->crypto_token, options);
  ASSERT_TRUE(api) << api.error();
  api_ = *api;
  stores_ = std::make_shared<stores::StoresClient>();

  // The registry holds the four states that handlers receive through `call`.
  registry_ = std::make_shared<shell::StateRegistry>();
  registry_->manage(db_);
  registry_->manage(api_);
  registry_->manage(auth_);
  registry_->manage(stores_);
  // Drops lines logged during setup, so assertions and the secret check cover only the test body.
  log_.clear();
}

// Harvests every secret before checking the log; `substr(7)` strips "Bearer ", and parsing with
// exceptions off turns a non-JSON body into a value that is not an object, which is then skipped.
void CommandTest::TearDown() {
  // Every token the vendor handed out in this test went back to it in some request.
  if (auto seen = vendor().requests()) {
    for (const auto& request : *seen) {
      if (request.authorization && request.authorization->rfind("Bearer ", 0) == 0) {
        remember_secret(request.authorization->substr(7));
      }
      if (request.crypto_token) remember_secret(*request.crypto_token);
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object()) {
        for (const char* key : {"password", "refreshToken"}) {
          if (body.contains(key) && body[key].is_string()) remember_secret(body[key].get<std::string>());
        }
      }
    }
  }
  if (auth_) {
    if (auto a = access_token()) remember_secret(*a);
    if (auto c = crypto_token()) remember_secret(*c);
  }
  check_no_secret_logged();

  // NSS is shut down before the logger and environment are restored; a failure here means
  // references were still held.
  auto closed = platform::nss::shutdown_nss_database();
  EXPECT_TRUE(closed) << "NSS closed with references still out: " << closed.error();
  spdlog::set_default_logger(previous_logger_);
  // The registry goes first since it holds shared copies of the API and database clients.
  registry_.reset();
  api_.reset();
  db_.reset();
  if (out_) std::fclose(out_);
  if (err_) std::fclose(err_);
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(root_, ec);
}

// Every log line is checked for each remembered secret as a substring and for the vendor token
// shapes.
void CommandTest::check_no_secret_logged() {
  for (const auto& line : log_.texts()) {
    for (const auto& secret : secrets_) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a log line carries a secret: " << line;
    }
    EXPECT_FALSE(std::regex_search(line, token_shape())) << "a log line carries a token: " << line;
  }
}

void CommandTest::remember_secret(const std::string& secret) {
  // Texts this short would match by chance (an empty password, a one-letter test value).
  if (secret.size() >= 6) secrets_.insert(secret);
}

// An untaken call yields a failed Answer marked "<not taken>"; otherwise it waits up to 60 seconds
// for the reply.
Answer CommandTest::call(const std::string& name, const std::string& args_json) {
  auto reply = std::make_shared<testing::RecordingReply>();
  const bool taken = lib::invoke_handler(shell::InvokeCall{name, shell::JsonPayload{args_json}, reply, registry_});
  EXPECT_TRUE(taken) << name;
  if (!taken) return Answer{false, "<not taken>"};
  auto answer = reply->wait(std::chrono::seconds(60));
  EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
  return answer.value_or(Answer{false, "<no answer>"});
}

// The password is remembered before the call, so logs from a failed sign-in are checked too.
void CommandTest::sign_in(const dev_vendor::data::DemoUser& user) {
  remember_secret(std::string(user.password));
  const nlohmann::json dto = {{"login", user.login}, {"password", user.password}, {"orgCodigo", dev_vendor::data::kOrgCodigo}};
  const auto answer = call("sign_in_command", nlohmann::json{{"dto", dto}}.dump());
  ASSERT_TRUE(answer.resolved) << answer.json_text;
  const auto token = access_token();
  ASSERT_TRUE(token.has_value());
}

// Copies the token out under the lock's read guard so the value outlives the guard.
std::optional<std::string> CommandTest::access_token() {
  return run([](std::shared_ptr<state::TokenLock> lock) -> boost::asio::awaitable<std::optional<std::string>> {
    auto guard = co_await lock->read();
    std::optional<std::string> value = *guard;
    co_return value;
  }(auth_->access_token));
}

std::optional<std::string> CommandTest::crypto_token() {
  return run([](std::shared_ptr<state::TokenLock> lock) -> boost::asio::awaitable<std::optional<std::string>> {
    auto guard = co_await lock->read();
    std::optional<std::string> value = *guard;
    co_return value;
  }(auth_->crypto_token));
}

// Both values are remembered before being written, so any later log of them fails the test.
void CommandTest::hold(std::optional<std::string> access, std::optional<std::string> crypto) {
  if (access) remember_secret(*access);
  if (crypto) remember_secret(*crypto);
  run(state::write_token(auth_->access_token, std::move(access)));
  run(state::write_token(auth_->crypto_token, std::move(crypto)));
}

// A repository error records a failure and returns nullopt; a stored refresh token is added to the
// secrets.
std::optional<db::AuthSession> CommandTest::stored_session() {
  auto session = run(db_->auth_session_repo.get_session());
  EXPECT_TRUE(session) << "reading the stored session failed";
  if (!session) return std::nullopt;
  if (*session) remember_secret((*session)->refresh_token);
  return *session;
}

void CommandTest::store_session(const std::string& refresh_token, const std::string& expires_at) {
  remember_secret(refresh_token);
  auto stored = run(db_->auth_session_repo.upsert_session(refresh_token, expires_at));
  ASSERT_TRUE(stored);
}

// Opens its own connection beside the pool; the 10 s busy timeout waits out the pool's locks.
// Several statements run in turn by advancing `tail`, values come back as text with NULL as
// "<null>", and a prepare error stops the remaining statements.
std::vector<std::vector<std::string>> CommandTest::query_sql(const std::string& sql) {
  const fs::path file = config_folder_ / db::kDatabaseFileName;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    ADD_FAILURE() << "cannot open " << file;
    return {};
  }
  sqlite3_busy_timeout(handle, 10000);
  std::vector<std::vector<std::string>> rows;
  const char* tail = sql.c_str();
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, tail, -1, &stmt, &tail) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(handle) << " in " << sql;
      break;
    }
    if (stmt == nullptr) break;  // trailing white space
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text ? text : "<null>");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(handle) << " in " << sql;
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return rows;
}

// Runs the statements and discards any rows.
void CommandTest::exec_sql(const std::string& sql) { (void)query_sql(sql); }

// Columns are selected in the order Row's fields take them.
std::vector<CommandTest::Row> CommandTest::cert_rows() {
  std::vector<Row> rows;
  for (auto& r : query_sql("SELECT cert_id, thumbprint, subject, lifetime_secs, installed_at "
                           "FROM certificados_instalados ORDER BY cert_id")) {
    rows.push_back(Row{r[0], r[1], r[2], r[3], r[4]});
  }
  return rows;
}

std::optional<CommandTest::Row> CommandTest::cert_row(const std::string& cert_id) {
  for (auto& row : cert_rows()) {
    if (row.cert_id == cert_id) return row;
  }
  return std::nullopt;
}

// The subject is built as "CN=" plus the id.
void CommandTest::insert_row(const std::string& cert_id, const std::string& thumbprint,
                             const std::string& installed_at, long long lifetime_secs) {
  auto inserted = run(db_->cert_instalado_repo.insert_cert(
      db::CertInstalado{cert_id, thumbprint, "CN=" + cert_id, lifetime_secs, installed_at}));
  ASSERT_TRUE(inserted);
}

fs::path CommandTest::nss_db_dir() const { return platform::nss::user_nss_database_dir(); }

// Without cert9.db no certutil call is made and the set is empty. Lines up to the trust-flag
// header are skipped; each later line is a nickname followed by trust flags after the last space,
// so "My Cert    CT,C,C" gives "My Cert". The set removes duplicate thumbprints across nicknames.
std::set<std::string> CommandTest::store_thumbprints() {
  std::set<std::string> prints;
  const fs::path dir = nss_db_dir();
  if (!fs::exists(dir / "cert9.db")) return prints;
  const std::string db = shell_quote("sql:" + dir.string());
  std::istringstream lines(capture("certutil -L -d " + db + " 2>/dev/null"));
  bool in_body = false;
  for (std::string line; std::getline(lines, line);) {
    if (!in_body) {
      in_body = line.find("SSL,S/MIME,JAR/XPI") != std::string::npos;
      continue;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    std::string nickname = line.substr(0, line.find_last_of(' '));
    while (!nickname.empty() && nickname.back() == ' ') nickname.pop_back();
    // Every certificate under the nickname, one PEM block each.
    const std::string pems = capture("certutil -L -d " + db + " -n " + shell_quote(nickname) + " -a 2>/dev/null");
    for (std::size_t at = pems.find("-----BEGIN"); at != std::string::npos; at = pems.find("-----BEGIN", at + 1)) {
      const auto end = pems.find("-----END CERTIFICATE-----", at);
      if (end == std::string::npos) break;
      // 25 is the length of "-----END CERTIFICATE-----", so the block keeps its end marker.
      auto print = sha1_of_pem(pems.substr(at, end + 25 - at));
      if (!print.empty()) prints.insert(print);
    }
  }
  return prints;
}

// The folder sits under the test's TMPDIR and is named after the user id.
fs::path CommandTest::private_temp_folder() const { return root_ / "tmp" / ("halvern-" + std::to_string(::getuid())); }

// A missing folder gives an empty list through the error_code; names are sorted so comparisons are
// stable.
std::vector<std::string> CommandTest::temp_files() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(private_temp_folder(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failed fetch records a failure and yields an empty list.
std::vector<dev_vendor::RecordedRequest> CommandTest::requests() {
  auto seen = vendor().requests();
  EXPECT_TRUE(seen) << seen.error();
  return seen.value_or(std::vector<dev_vendor::RecordedRequest>{});
}

std::vector<std::string> CommandTest::request_targets() {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// The fetched password is remembered so it must not appear in any log line.
std::string CommandTest::cert_password(const std::string& cert_id) {
  auto password = run(api_->cert.get_certificado_password(cert_id));
  EXPECT_TRUE(password);
  if (!password) return {};
  remember_secret(password->password);
  return password->password;
}

std::string CommandTest::cert_file(const std::string& cert_id) {
  auto file = run(api_->cert.download_certificado_file(cert_id));
  EXPECT_TRUE(file);
  if (!file) return {};
  return *file;
}

// Each call returns everything written since SetUp, not just new output.
std::string CommandTest::stdout_text() const { return read_stream(out_); }
std::string CommandTest::stderr_text() const { return read_stream(err_); }

// Encodes without padding. For "M" (0x4D): the top six bits 010011 give 'T', and the remaining 01
// shifted left four gives 010000, 'Q', so the result is "TQ".
std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

}  // namespace halvern::cmdtest
