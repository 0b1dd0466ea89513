// The real program started as a user starts it: under Xvfb and a private D-Bus session, with a
// temporary HOME and the dev vendor on its compiled-in port. Each step waits on an event: the
// program's own lines, X events, a D-Bus name, the process's end, or the page's DOM.
#include "desktop.hpp"
#include "process.hpp"
#include "sandbox.hpp"
#include "vendor_process.hpp"
#include "webdriver.hpp"
#include "x_window.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace halvern::app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::XSession;

// The program with its standard error joined to its standard output, so fatal texts can be read.
std::unique_ptr<ChildProcess> start_halvern(const Sandbox& sandbox, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", HALVERN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(std::move(argv), sandbox.env());
}

struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {true, static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

class HalvernAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run";
    std::string why;
    vendor_ = VendorProcess::start(why);
    ASSERT_TRUE(vendor_) << why;
  }

  Sandbox sandbox_;
  XSession x_;
  std::unique_ptr<VendorProcess> vendor_;
};

TEST_F(HalvernAppTest, FirstStartWindowCloseTraySecondStartAndQuit) {
  ASSERT_FALSE(fs::exists(sandbox_.config_dir()));
  auto app = start_halvern(sandbox_);

  // The window exists only after the schema step: by then the folder and the migrated file are there.
  auto window = x_.find_window_of(app->pid(), 60s);
  ASSERT_TRUE(window) << app->all_output();
  ASSERT_TRUE(fs::is_regular_file(sandbox_.database()));
  auto versions = query(sandbox_.database(), "SELECT version, description, success FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::vector<Row>{{"1", "create_auth_session_table", "1"},
                                         {"2", "create_certificados_instalados_table", "1"},
                                         {"3", "rename_hash_to_thumbprint", "1"}}));
  auto columns = query(sandbox_.database(), "SELECT name FROM pragma_table_info('certificados_instalados') ORDER BY cid");
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (std::vector<Row>{{"cert_id"}, {"thumbprint"}, {"subject"}, {"lifetime_secs"}, {"installed_at"}}));

  // The page sets the title from the version once it runs; the size is the configured one.
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.title(*window) == "Halvern v1.0.0"; }, 30s)) << x_.title(*window);
  EXPECT_EQ(x_.size(*window), std::make_pair(1000, 550));
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));
  EXPECT_TRUE(app->wait_for_line("(run) setup started", 10s)) << app->all_output();

  // The tray exists once setup is over: the bus name is the sign.
  auto bus = tray_bus_name(app->pid(), 30s);
  ASSERT_TRUE(bus) << app->all_output();
  // A close request hides the window; the process keeps running.
  x_.request_close(*window);
  EXPECT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  EXPECT_TRUE(app->running());

  // The tray's Activate (the left button's release) shows it again.
  ASSERT_TRUE(tray_activate(*bus));
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));

  // A second start, with the window hidden, hands over and ends with 0, writing nothing.
  x_.request_close(*window);
  ASSERT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  const std::vector<fs::path> files{sandbox_.database(), fs::path(sandbox_.database().string() + "-wal"),
                                    fs::path(sandbox_.database().string() + "-shm")};
  std::vector<FileStamp> before;
  for (const auto& f : files) before.push_back(stamp(f));
  {
    auto second = start_halvern(sandbox_, {"--some", "argument"});
    auto code = second->wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(second->all_output(), "");
  }
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(stamp(files[i]), before[i]) << files[i];
  EXPECT_TRUE(app->running());

  auto shot = save_screenshot("halvern-window");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(fs::file_size(shot), 1000u);

  // The tray menu's "Sair" ends the program with 0.
  ASSERT_TRUE(tray_menu_click(*bus, "Sair"));
  auto code = app->wait_exit(20s);
  ASSERT_TRUE(code) << app->all_output();
  EXPECT_EQ(*code, 0) << app->all_output();
}

// Each case makes a database file that the schema step cannot bring up to date.
struct BrokenDatabase {
  const char* name;
  const char* sql;      // run on a new file, or nullptr
  const char* content;  // the file's bytes instead, or nullptr
};

TEST_F(HalvernAppTest, UnmigratableDatabaseStopsWithFatalErrorAndNoWindow) {
  const BrokenDatabase cases[] = {
      {"not a database", nullptr, "this is not an SQLite file, only text that fills the header and more\n"},
      {"a column the rename needs is missing",
       "CREATE TABLE certificados_instalados (cert_id TEXT PRIMARY KEY, subject TEXT NOT NULL);", nullptr},
      {"an applied migration was changed",
       "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
       " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
       " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
       " VALUES (1, 'create_auth_session_table', TRUE, x'00', 1);",
       nullptr},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.config_dir());
    if (broken.content != nullptr) {
      std::ofstream(sandbox.database()) << broken.content;
    } else {
      std::string cmd = "sqlite3 '" + sandbox.database().string() + "' \"" + broken.sql + "\"";
      int status = 0;
      run_command(cmd, &status);
      ASSERT_EQ(status, 0) << cmd;
    }

    MappedWindowCounter mapped;
    auto app = start_halvern(sandbox);
    auto code = app->wait_exit(60s);
    ASSERT_TRUE(code) << app->all_output();
    EXPECT_NE(*code, 0);
    const std::string out = app->all_output();
    EXPECT_NE(out.find("error while running the application: "), std::string::npos) << out;
    EXPECT_EQ(out.find("(run) setup started"), std::string::npos) << out;
    EXPECT_EQ(mapped.count(), 0) << "a window was shown";
  }
}

TEST_F(HalvernAppTest, WebDriverDrivesThePageThroughTheRealBridge) {
  std::string why;
  auto wd = WebDriver::start({sandbox_.env()}, why);
  ASSERT_TRUE(wd) << why;

  // No session is stored, so the start screen's check answers false and the login screen follows.
  ASSERT_TRUE(wd->find("//div[@id='root']/*")) << wd->last_error();
  EXPECT_EQ(wd->document_title(), "Halvern");
  ASSERT_TRUE(wd->wait_for("//*[normalize-space(.)='Acesso ao Halvern']")) << wd->last_error();

  // Commands called from the page through the shell's calling function, as the interface calls
  // them: values come back as values, errors as the plain error text.
  auto answers = wd->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const invoke = window.__HALVERN_INVOKE__;
    const outcome = (call) => call.then(value => ({value}), error => ({error: error.message}));
    Promise.all([
      outcome(invoke('check_auth_command', {})),
      outcome(invoke('install_cert_command', new Uint8Array([1, 2, 3]))),
      outcome(invoke('uninstall_cert_command', new Uint8Array([7]).buffer)),
      outcome(invoke('install_cert_command', {})),
      outcome(invoke('', {})),
    ]).then(done);
  )js");
  ASSERT_TRUE(answers) << wd->last_error();
  const auto bytes_error = [](const std::string& command) {
    return "invalid args `certId` for command `" + command + "`: command " + command +
           " expected a value for key certId but the IPC call used a bytes payload";
  };
  EXPECT_EQ(*answers, nlohmann::json::array({
                          {{"value", false}},
                          {{"error", bytes_error("install_cert_command")}},
                          {{"error", bytes_error("uninstall_cert_command")}},
                          {{"error", "invalid args `certId` for command `install_cert_command`: command "
                                     "install_cert_command missing required key certId"}},
                          {{"error", "Command  not found"}},
                      }));

  // A call without the page's key gets no answer: the shell answers calls in order, so when the
  // later call with the key has its answer, the keyless one would have had its own first.
  auto wrong_key = wd->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    let wrong = 'no answer';
    window.webkit.messageHandlers.ipc.postMessage({cmd: 'plugin:app|version', args: {}, key: 'not-the-key'})
      .then(v => { wrong = 'answered ' + v; }, e => { wrong = 'rejected ' + e.message; });
    window.__HALVERN_INVOKE__('plugin:app|version', {})
      .then(v => done({wrong, right: v}), e => done({wrong, right: 'rejected ' + e.message}));
  )js");
  ASSERT_TRUE(wrong_key) << wd->last_error();
  EXPECT_EQ(*wrong_key, nlohmann::json({{"wrong", "no answer"}, {"right", "1.0.0"}}));

  // A fragment change and a frame of our origin load no new document: the page keeps its key.
  auto after_hash = wd->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    location.hash = 'moved';
    const frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.onload = () => window.__HALVERN_INVOKE__('check_auth_command', {})
      .then(value => done({value}), error => done({error: error.message}));
    frame.src = '/frame';
    document.body.appendChild(frame);
  )js");
  ASSERT_TRUE(after_hash) << wd->last_error();
  EXPECT_EQ(*after_hash, nlohmann::json({{"value", false}}));

  auto window = x_.find_window_of(wd->program_pid(), 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.title(*window) == "Halvern v1.0.0"; }, 10s)) << x_.title(*window);
  EXPECT_TRUE(wd->wait_painted()) << wd->last_error();
  auto shot = save_screenshot("halvern-webdriver-login");
  ASSERT_FALSE(shot.empty());
  EXPECT_GT(fs::file_size(shot), 1000u);
}

// The start in an environment the program does not control: it comes up (and a second start in the
// same environment hands over and ends with 0, writing nothing), or it ends with the fatal text and
// exit code 1. Never an abort.
struct OddStart {
  const char* name;
  std::map<std::string, std::string> env;  // on top of the sandbox's; "" unsets
  const char* home_file;                   // made a plain file under HOME, or nullptr
  bool from_removed_folder;
  bool comes_up;
};

// The program started in a folder that is removed just before, when asked.
std::unique_ptr<ChildProcess> start_halvern_in(const Sandbox& sandbox, const std::map<std::string, std::string>& env,
                                              bool from_removed_folder, int n) {
  auto folder = sandbox.root() / ("gone-" + std::to_string(n));
  fs::create_directories(folder);
  std::vector<std::string> argv{"/bin/sh", "-c",
                                from_removed_folder ? "cd \"$1\" && rmdir \"$1\" && exec \"$0\" 2>&1"
                                                    : "cd \"$1\" && exec \"$0\" 2>&1",
                                HALVERN_BINARY, folder.string()};
  return std::make_unique<ChildProcess>(std::move(argv), env);
}

TEST_F(HalvernAppTest, StartInAnOddEnvironmentComesUpOrStopsWithTheFatalText) {
  const OddStart cases[] = {
      {"a removed working folder", {}, nullptr, true, true},
      {"no XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "@/tmp"}}, nullptr, false, true},
      {"a relative XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "@/tmp"}}, nullptr, false, true},
      {"a missing XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", "@/nowhere"}, {"TMPDIR", "@/tmp"}}, nullptr, false, true},
      {"a relative XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "config"}}, nullptr, false, true},
      {"odd XDG data and cache folders", {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "@/nowhere/cache"}}, nullptr,
       false, true},
      {"~/.cache is a file", {}, ".cache", false, true},
      {"no HOME", {{"HOME", ""}}, nullptr, false, false},
      {"a relative HOME", {{"HOME", "home"}}, nullptr, false, false},
      {"~/.config is a file", {}, ".config", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.root() / "tmp");
    auto env = sandbox.env();
    for (const auto& [key, value] : c.env) {
      env[key] = value.starts_with("@") ? (sandbox.root() / value.substr(2)).string() : value;
    }
    if (c.home_file != nullptr) std::ofstream(sandbox.home() / c.home_file) << "not a folder\n";

    auto app = start_halvern_in(sandbox, env, c.from_removed_folder, ++n);
    if (!c.comes_up) {
      auto code = app->wait_exit(60s);
      ASSERT_TRUE(code) << app->all_output();
      EXPECT_EQ(*code, 1) << app->all_output();
      EXPECT_NE(app->all_output().find("error while running the application: "), std::string::npos)
          << app->all_output();
      continue;
    }
    auto window = x_.find_window_of(app->pid(), 60s);
    ASSERT_TRUE(window) << app->all_output();
    EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.title(*window) == "Halvern v1.0.0"; }, 30s))
        << x_.title(*window) << app->all_output();
    ASSERT_TRUE(tray_bus_name(app->pid(), 30s)) << app->all_output();
    x_.request_close(*window);
    ASSERT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));

    auto second = start_halvern_in(sandbox, env, c.from_removed_folder, ++n);
    auto code = second->wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << second->all_output();
    EXPECT_EQ(second->all_output(), "");
    EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));
    EXPECT_TRUE(app->running()) << app->all_output();
    if (c.from_removed_folder) {
      auto shot = save_screenshot("halvern-removed-folder");
      EXPECT_FALSE(shot.empty());
    }
  }
}

}  // namespace
}  // namespace halvern::app_test
