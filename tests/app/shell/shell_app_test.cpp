// The shell as a user meets it: the demo program under Xvfb and a private D-Bus session, with a
// temporary HOME. Each test waits on the program's own lines, X events or process ends.
#include "process.hpp"
#include "x_window.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace halvern::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/halvern-shell-app-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "runtime");
    ::chmod((root_ / "runtime").c_str(), 0700);
    env_ = {{"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"XDG_CONFIG_HOME", ""},
            {"XDG_DATA_HOME", ""},
            {"XDG_CACHE_HOME", ""},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<ChildProcess> start_demo() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{HALVERN_DEMO_PATH}, env_);
  }

  static std::string bus_name_of(const std::string& ready_line) { return ready_line.substr(ready_line.rfind(' ') + 1); }

  static int gdbus(const std::string& args) { return std::system(("gdbus call --session " + args + " >/dev/null").c_str()); }

  fs::path root_;
  std::map<std::string, std::string> env_;
  XSession x_;
};

TEST_F(ShellAppTest, WindowPageAndBridge) {
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("ready ", 30s)) << demo->all_output();
  ASSERT_TRUE(demo->wait_for_line("report done = ok", 30s)) << demo->all_output();
  std::string out = demo->all_output();

  // The page reached the core through the bridge, and the permission check answered it.
  EXPECT_NE(out.find("report title = Halvern v1.0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("report check_auth_command = false"), std::string::npos) << out;
  EXPECT_NE(out.find("report plugin:window|set_size = Command plugin:window|set_size not allowed by ACL"),
            std::string::npos) << out;
  EXPECT_NE(out.find("report plugin:sql|select = Command plugin:sql|select not allowed by ACL"), std::string::npos)
      << out;
  EXPECT_NE(out.find("report plugin:opener|open_url = Command open_url not found"), std::string::npos) << out;
  EXPECT_NE(out.find("report nope_command = Command nope_command not found"), std::string::npos) << out;
  EXPECT_NE(out.find("report (no name) = Command  not found"), std::string::npos) << out;
  EXPECT_NE(out.find("report content-type = text/javascript"), std::string::npos) << out;
  EXPECT_NE(out.find("report late = 23 records, the last Cliente 23"), std::string::npos) << out;
  // A fragment change and a frame keep the page's key.
  EXPECT_NE(out.find("report after hash and frame = resolved true"), std::string::npos) << out;
  // A call with another key reached nobody and got no answer.
  EXPECT_NE(out.find("report wrong-key = no answer"), std::string::npos) << out;
  EXPECT_NE(out.find("report held past the cap = rejected call not answered: too many calls held"), std::string::npos)
      << out;
  // It was the page's first call; the first probe that reached the handler came much later.
  EXPECT_GT(out.find("call probe_command"), out.find("report title")) << out;
  // The page then loads a new document of ours, which gets its own key: the old one is refused.
  ASSERT_TRUE(demo->wait_for_line("report old key after reload = ", 30s)) << demo->all_output();
  EXPECT_NE(demo->all_output().find("report reloaded = resolved true"), std::string::npos) << demo->all_output();
  EXPECT_NE(demo->all_output().find("report old key after reload = no answer"), std::string::npos)
      << demo->all_output();
  EXPECT_LT(out.find("pre-start com.ostwick.halvern-app"), out.find("ready "));

  auto window = x_.find_window_of(demo->pid(), 10s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.title(*window) == "Halvern v1.0.0"; }, 10s))
      << x_.title(*window);
  EXPECT_EQ(x_.size(*window), std::make_pair(1000, 550));
  EXPECT_TRUE(x_.viewable(*window));

  fs::path shot = fs::path(HALVERN_BUILD_DIR) / "shell-app-window.png";
  fs::remove(shot);
  ASSERT_EQ(std::system(("import -window root " + shot.string()).c_str()), 0);
  EXPECT_GT(fs::file_size(shot), 1000u);
}

// Every way out of the origin that a page has: the shell refuses it, the page stays as it was, and
// its calls are still answered with the same key. The demo tells the page what the shell decided.
TEST_F(ShellAppTest, RefusedNavigationsLeaveThePageAnswering) {
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("report navigations = done", 60s)) << demo->all_output();
  const std::string out = demo->all_output();
  const std::pair<const char*, const char*> cases[] = {
      // WebKit refuses these two before the shell is asked: a file: URL from a page of another
      // origin, a window that a script opens unasked.
      {"file", "not asked, stayed, resolved true"},
      {"window.open", "not asked, stayed, resolved true"},
      {"data", "refused, stayed, resolved true"},
      {"window.open in place", "refused, stayed, resolved true"},
      {"other origin", "refused, stayed, resolved true"},
      {"look-alike host", "refused, stayed, resolved true"},
  };
  for (const auto& [name, outcome] : cases) {
    SCOPED_TRACE(name);
    EXPECT_NE(out.find(std::string("report navigation ") + name + " = " + outcome), std::string::npos) << out;
  }
  EXPECT_TRUE(demo->running());
}

// A command may take minutes (a slow vendor, retries); its answer still reaches the page whole,
// and the program lives on.
TEST_F(ShellAppTest, AnAnswerTwentySecondsLateReachesThePage) {
  env_["HALVERN_DEMO_LATE_MS"] = "20000";
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("call late_command 20000", 30s)) << demo->all_output();
  ASSERT_TRUE(demo->wait_for_line("report late = ", 60s)) << demo->all_output();
  ASSERT_TRUE(demo->wait_for_line("report reloaded = ", 30s)) << demo->all_output();
  std::string out = demo->all_output();
  EXPECT_NE(out.find("report late = 23 records, the last Cliente 23"), std::string::npos) << out;
  EXPECT_NE(out.find("report reloaded = resolved true"), std::string::npos) << out;
  EXPECT_TRUE(demo->running()) << out;
}

TEST_F(ShellAppTest, CloseHidesTrayAndSecondStartShowQuitEnds) {
  auto demo = start_demo();
  auto ready = demo->wait_for_line("ready ", 30s);
  ASSERT_TRUE(ready) << demo->all_output();
  std::string bus = bus_name_of(*ready);
  auto window = x_.find_window_of(demo->pid(), 10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));

  // A close request hides the window; the process keeps running.
  x_.request_close(*window);
  ASSERT_TRUE(demo->wait_for_line("hidden", 10s)) << demo->all_output();
  EXPECT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  EXPECT_TRUE(demo->running());

  // The tray's Activate (the left click's release) shows it again.
  ASSERT_EQ(gdbus("--dest " + bus + " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0"), 0);
  ASSERT_TRUE(demo->wait_for_line("tray left click", 10s));
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));

  // A second start hands over, writes nothing and ends with 0; the running window is shown.
  x_.request_close(*window);
  ASSERT_TRUE(demo->wait_for_line("hidden", 10s));
  ASSERT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  {
    auto second = std::make_unique<ChildProcess>(std::vector<std::string>{HALVERN_DEMO_PATH, "--some", "arg"}, env_);
    auto code = second->wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(second->all_output(), "");
  }
  ASSERT_TRUE(demo->wait_for_line("second instance 3 ", 10s)) << demo->all_output();
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));

  // The menu's "Sair" (item 2 of the exported menu) ends the program with 0.
  ASSERT_EQ(gdbus("--dest " + bus + " --object-path /MenuBar --method com.canonical.dbusmenu.Event 2 clicked '<int32 0>' 0"), 0);
  auto code = demo->wait_exit(10s);
  ASSERT_TRUE(code) << demo->all_output();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(demo->all_output().find("menu quit"), std::string::npos);
}

// A same-user peer on the single-instance socket that sends one byte every 1.5 s, as long as the
// running instance keeps the connection open or until it is told to stop.
class TricklingPeer {
 public:
  explicit TricklingPeer(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_) thread_ = std::thread([this] { trickle(); });
  }
  ~TricklingPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  int bytes_sent() const { return sent_; }
  // Waits until the running instance closes its side (the connection reads as ended).
  bool wait_closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  void trickle() {
    const char text[] = R"({"cwd":"/","args":["a slow peer that never ends its message"]})";
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < sizeof text - 1 && !stop_; ++i) {
      if (::send(fd_, &text[i], 1, MSG_NOSIGNAL) != 1) return;
      ++sent_;
      wake_.wait_for(lock, std::chrono::milliseconds(1500), [this] { return stop_; });  // the peer's own pace
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::atomic<int> sent_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(ShellAppTest, SlowPeerOnTheSingleInstanceSocketDoesNotHoldTheLoop) {
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("ready ", 30s)) << demo->all_output();
  auto window = x_.find_window_of(demo->pid(), 10s);
  ASSERT_TRUE(window);

  TricklingPeer slow(root_ / "runtime" / "com.ostwick.halvern-app.sock");
  ASSERT_TRUE(slow.connected());
  // While it trickles, the loop serves the window and a real second start at once.
  x_.request_close(*window);
  ASSERT_TRUE(demo->wait_for_line("hidden", 10s)) << demo->all_output();
  {
    auto second = std::make_unique<ChildProcess>(std::vector<std::string>{HALVERN_DEMO_PATH}, env_);
    auto code = second->wait_exit(20s);
    ASSERT_TRUE(code) << "the hand-over waited on the slow peer";
    EXPECT_EQ(*code, 0);
  }
  ASSERT_TRUE(demo->wait_for_line("second instance 1 ", 10s)) << demo->all_output();
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));
  // The slow peer's hand-over has one deadline for all its bytes, and it is dropped at its end.
  EXPECT_TRUE(slow.wait_closed_by_peer(20s)) << slow.bytes_sent() << " bytes sent, still open";
  EXPECT_LT(slow.bytes_sent(), 10);
  EXPECT_TRUE(demo->wait_for_line("dropped a hand-over that did not end in time", 10s)) << demo->all_output();
  EXPECT_TRUE(demo->running());
}

TEST_F(ShellAppTest, SecondStartEndsWithAnErrorWhenTheFirstDoesNotTakeIt) {
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("ready ", 30s)) << demo->all_output();
  // Over 1 MiB of arguments: the running instance reads them and throws them away.
  {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", HALVERN_DEMO_PATH};
    for (int i = 0; i < 9; ++i) argv.push_back(std::string(120000, 'a'));
    auto second = std::make_unique<ChildProcess>(std::move(argv), env_);
    auto code = second->wait_exit(20s);
    ASSERT_TRUE(code) << "the second start waits for ever";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(second->all_output().find("error while running the application: single instance: the running instance "
                                        "did not take the hand-over; it refused the message"),
              std::string::npos)
        << second->all_output();
  }
  ASSERT_EQ(::kill(demo->pid(), SIGSTOP), 0);
  std::string out;
  std::optional<int> code;
  {
    auto second = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>&1", HALVERN_DEMO_PATH}, env_);
    code = second->wait_exit(40s);
    out = second->all_output();
  }
  ::kill(demo->pid(), SIGCONT);
  ASSERT_TRUE(code) << "the second start waits for ever";
  EXPECT_NE(*code, 0);
  EXPECT_NE(out.find("did not take the hand-over within 10 s"), std::string::npos) << out;
  // Once going again, the first instance still serves second starts.
  auto again = std::make_unique<ChildProcess>(std::vector<std::string>{HALVERN_DEMO_PATH}, env_);
  auto again_code = again->wait_exit(20s);
  ASSERT_TRUE(again_code);
  EXPECT_EQ(*again_code, 0);
  EXPECT_TRUE(demo->wait_for_line("second instance 1 ", 10s)) << demo->all_output();
}

// The window asks the window manager for moving, minimising, maximising and closing, and leaves
// out resizing (Motif hints: the one way X11 has to say so while staying maximisable). Under a real
// window manager (openbox) the offer shows: no resizing, minimising works, the size stays. Openbox
// itself refuses to maximise any window that it may not resize, so maximising is not checked here.
TEST_F(ShellAppTest, WindowOffersMinimiseAndMaximiseButNoResizing) {
  ChildProcess wm({"openbox", "--sm-disable"}, env_);
  ASSERT_TRUE(x_.wait_for_window_manager(20s)) << "openbox did not come up";
  auto demo = start_demo();
  ASSERT_TRUE(demo->wait_for_line("ready ", 30s)) << demo->all_output();
  auto window = x_.find_window_of(demo->pid(), 10s);
  ASSERT_TRUE(window);

  constexpr long kFunctionsFlag = 1, kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
  auto hints = x_.cardinals(*window, "_MOTIF_WM_HINTS");
  ASSERT_GE(hints.size(), 2u) << "no Motif hints on the window";
  EXPECT_TRUE(hints[0] & kFunctionsFlag);
  EXPECT_EQ(hints[1], kMove | kMinimize | kMaximize | kClose);
  EXPECT_FALSE(hints[1] & kResize);

  auto has = [&](const std::string& action) {
    auto actions = x_.atoms(*window, "_NET_WM_ALLOWED_ACTIONS");
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  };
  ASSERT_TRUE(x_.wait_until(*window, [&] { return has("_NET_WM_ACTION_CLOSE"); }, 10s));
  EXPECT_TRUE(has("_NET_WM_ACTION_MINIMIZE"));
  EXPECT_FALSE(has("_NET_WM_ACTION_RESIZE"));
  EXPECT_EQ(x_.size(*window), std::make_pair(1000, 550));
  // 1000 × 550 is where the window starts, not a minimum: a 1366 × 768 screen at 150 % is 910
  // logical pixels wide.
  auto minimum = x_.min_size(*window).value_or(std::make_pair(0, 0));
  EXPECT_LT(minimum.first, 910) << minimum.first << " x " << minimum.second;
  EXPECT_LT(minimum.second, 550) << minimum.first << " x " << minimum.second;

  x_.request_iconify(*window);
  EXPECT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  EXPECT_TRUE(demo->running());
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ShellAppTest, WebDriverSessionReadsTitleAndRoot) {
  int port = free_port();
  ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, env_);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  // The driver prints nothing when it is ready: try its status until it answers.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!client.Get("/status")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "WebKitWebDriver does not answer";
    ::usleep(50 * 1000);
  }
  nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", HALVERN_DEMO_PATH}, {"args", nlohmann::json::array()}}}}}}}};
  auto created = client.Post("/session", capabilities.dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  std::string session = nlohmann::json::parse(created->body)["value"]["sessionId"];
  std::string base = "/session/" + session;

  auto navigated = client.Post(base + "/url", R"({"url":"halvern://localhost/"})", "application/json");
  ASSERT_TRUE(navigated);
  EXPECT_EQ(navigated->status, 200) << navigated->body;
  auto title = client.Get(base + "/title");
  ASSERT_TRUE(title);
  EXPECT_EQ(nlohmann::json::parse(title->body)["value"], "Halvern demo");
  auto root = client.Post(base + "/element", R"({"using":"css selector","value":"#root"})", "application/json");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->status, 200) << root->body;
  auto element = nlohmann::json::parse(root->body)["value"];
  std::string element_id = element.begin().value();
  auto text = client.Get(base + "/element/" + element_id + "/text");
  ASSERT_TRUE(text);
  EXPECT_NE(nlohmann::json::parse(text->body)["value"].get<std::string>().find("Halvern shell demo"), std::string::npos);
  auto deleted = client.Delete(base);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
}

}  // namespace
}  // namespace halvern::test
