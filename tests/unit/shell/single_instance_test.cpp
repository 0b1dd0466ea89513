// The single-instance guard with real sockets and lock files in a private runtime folder: the
// running instance's side on this thread's GLib loop, second starts on threads of their own.
#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

namespace halvern::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "com.example.single-instance-test";

class SingleInstanceTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/halvern-single-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override {
    g_main_loop_unref(loop_);
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

  // Runs the loop until `quit()` is called; false when the limit came first (a safety net only).
  bool run_loop(std::chrono::milliseconds limit = 20s) {
    timed_out_ = false;
    guint guard = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer self) -> gboolean {
          static_cast<SingleInstanceTest*>(self)->timed_out_ = true;
          g_main_loop_quit(static_cast<SingleInstanceTest*>(self)->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
    g_main_loop_run(loop_);
    if (!timed_out_) g_source_remove(guard);
    return !timed_out_;
  }
  void quit() { g_main_loop_quit(loop_); }

  // A peer that connects to the running instance's socket and sends what it is given.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (runtime_ / (std::string(kId) + ".sock")).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }

  // Runs the loop until nothing of default priority is left to do.
  bool run_until_idle(std::chrono::milliseconds limit = 20s) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
          static_cast<SingleInstanceTest*>(self)->quit();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    return run_loop(limit);
  }

  // A non-blocking connect that lets the loop take queued connections while the backlog is full.
  int connect_serving_the_loop() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (runtime_ / (std::string(kId) + ".sock")).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      if (errno != EAGAIN) break;
      g_main_context_iteration(nullptr, TRUE);
    }
    return fd;
  }

  // True when the running instance has closed its side of the connection (it never writes to a
  // peer whose message it has not taken).
  static bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // A whole hand-over from a raw peer; the answer is read later with `answer_of`.
  static void send_whole(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  }
  // What the running instance answered before closing: its bytes, waited for.
  static std::string answer_of(int fd) {
    std::string got;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return got + "(no end)";
      char buffer[16];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // A second start on a thread of its own; it answers the role it got, or the error. With
  // `quit_when_done`, it ends the test's loop once it has that answer.
  std::future<std::expected<SingleInstanceGuard::Role, std::string>> second_start(
      SecondInstanceMessage message, HandOverDeadlines deadlines = {}, bool quit_when_done = false) {
    return std::async(std::launch::async,
                      [this, message, deadlines, quit_when_done]() -> std::expected<SingleInstanceGuard::Role, std::string> {
                        auto guard = SingleInstanceGuard::acquire(kId, message, deadlines);
                        if (quit_when_done) {
                          g_idle_add(
                              [](gpointer self) -> gboolean {
                                static_cast<SingleInstanceTest*>(self)->quit();
                                return G_SOURCE_REMOVE;
                              },
                              this);
                        }
                        if (!guard) return std::unexpected(guard.error());
                        return (*guard)->role();
                      });
  }

  fs::path runtime_;
  GMainLoop* loop_ = nullptr;
  bool timed_out_ = false;
  std::vector<std::string> events_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverItsArgumentsAndFolder) {
  auto primary = SingleInstanceGuard::acquire(kId, {});
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstanceGuard::Role::Primary);
  std::optional<SecondInstanceMessage> got;
  (*primary)->listen([&](SecondInstanceMessage m) {
    got = std::move(m);
    quit();
  });

  auto second = second_start({{"/usr/bin/halvern", "--flag", "ünïcode"}, ""});
  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->arguments, (std::vector<std::string>{"/usr/bin/halvern", "--flag", "ünïcode"}));
  EXPECT_EQ(got->working_directory, "");
  auto result = second.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, SingleInstanceGuard::Role::Secondary);
}

// A peer that sends a byte and then nothing: the loop serves a real hand-over that comes after it
// while it hangs, and drops the peer once the read deadline of its whole hand-over has passed.
TEST_F(SingleInstanceTest, SlowPeerNeitherHoldsTheLoopNorOutlivesTheDeadline) {
  auto primary = SingleInstanceGuard::acquire(kId, {}, {.hand_over = 10s, .read = 1s});
  ASSERT_TRUE(primary) << primary.error();
  int slow = -1;
  (*primary)->listen([&](SecondInstanceMessage m) {
    // A reader that waited on the slow peer would have dropped it by now: the order of the events
    // alone cannot tell, as the listening socket is dispatched before the test's own watch.
    events_.push_back("hand-over " + m.working_directory + (closed_by_peer(slow) ? " after the slow peer's end"
                                                                                  : " while the slow peer is connected"));
    quit();
  });

  slow = connect_raw();
  ASSERT_EQ(::send(slow, "{", 1, MSG_NOSIGNAL), 1);
  guint closed_watch = g_unix_fd_add(
      slow, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) > 0) return G_SOURCE_CONTINUE;
        auto* self = static_cast<SingleInstanceTest*>(data);
        self->events_.push_back("slow peer closed");
        self->quit();
        return G_SOURCE_REMOVE;
      },
      this);

  auto second = second_start({{"halvern"}, "/home/someone"});
  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(second.get());
  // Then the slow peer's end, which only the deadline brings.
  if (events_.size() < 2) {
    ASSERT_TRUE(run_loop());
  }
  EXPECT_EQ(events_, (std::vector<std::string>{"hand-over /home/someone while the slow peer is connected",
                                                "slow peer closed"}));
  if (events_.size() < 2) g_source_remove(closed_watch);
  ::close(slow);
}

// A running instance that never takes the message ends a second start with an error in bounded
// time: one that listens but does not read (its loop is busy or stopped), and one that holds the
// lock but has no socket yet.
TEST_F(SingleInstanceTest, SecondStartGivesUpOnARunningInstanceThatDoesNotAnswer) {
  struct Case {
    const char* name;
    bool bind_socket;
  };
  for (const Case& c : {Case{"listening, never reading", true}, Case{"lock held, no socket", false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SingleInstanceGuard> primary;
    int lock_fd = -1;
    if (c.bind_socket) {
      auto acquired = SingleInstanceGuard::acquire(kId, {});
      ASSERT_TRUE(acquired) << acquired.error();
      primary = std::move(*acquired);  // not listening: nobody reads the socket
    } else {
      lock_fd = ::open((runtime_ / (std::string(kId) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }
    auto second = second_start({{"halvern"}, "/"}, {.hand_over = 300ms, .read = 2s});
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the second start waits for ever";
    auto result = second.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("did not take the hand-over within 300 ms"), std::string::npos) << result.error();
    primary.reset();
    if (lock_fd >= 0) ::close(lock_fd);
  }
}

// A second start ends with 0 only when the running instance says it took the message. One that
// reads the message and throws it away, for its size or its form, ends the second start with an
// error as clear as the time limit's.
TEST_F(SingleInstanceTest, SecondStartFailsWhenTheRunningInstanceThrowsTheMessageAway) {
  struct Case {
    const char* name;
    bool real_running_instance;  // else the test holds the lock and reads the message itself
    SecondInstanceMessage message;
  };
  const Case cases[] = {
      {"over 1 MiB", true, {{"halvern", std::string(std::size_t{1} << 20, 'a')}, "/"}},
      {"read whole, not taken (another form)", false, {{"halvern"}, "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SingleInstanceGuard> primary;
    int lock_fd = -1;
    int listen_fd = -1;
    bool taken = false;
    if (c.real_running_instance) {
      auto acquired = SingleInstanceGuard::acquire(kId, {});
      ASSERT_TRUE(acquired) << acquired.error();
      primary = std::move(*acquired);
      primary->listen([&](SecondInstanceMessage) { taken = true; });
    } else {
      lock_fd = ::open((runtime_ / (std::string(kId) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = (runtime_ / (std::string(kId) + ".sock")).string();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listen_fd, 1), 0);
    }
    auto second = second_start(c.message, {}, c.real_running_instance);
    if (c.real_running_instance) {
      ASSERT_TRUE(run_loop());
    } else {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    auto result = second.get();
    ASSERT_FALSE(result) << "the second start took a thrown-away message for a hand-over";
    EXPECT_NE(result.error().find("single instance: the running instance did not take the hand-over; it refused the message"),
              std::string::npos)
        << result.error();
    EXPECT_FALSE(taken);
    primary.reset();
    if (listen_fd >= 0) ::close(listen_fd);
    if (lock_fd >= 0) ::close(lock_fd);
    ::unlink((runtime_ / (std::string(kId) + ".sock")).c_str());
  }
}

// At most 32 hand-overs are read at once: a 33rd waits unaccepted, and is served as soon as one
// of the 32 ends.
TEST_F(SingleInstanceTest, HandOversReadAtOnceAreBounded) {
  auto primary = SingleInstanceGuard::acquire(kId, {}, {.hand_over = 10s, .read = 60s});
  ASSERT_TRUE(primary) << primary.error();
  std::optional<SecondInstanceMessage> got;
  (*primary)->listen([&](SecondInstanceMessage m) {
    got = std::move(m);
    quit();
  });

  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(connect_serving_the_loop());
    ASSERT_EQ(::send(slow.back(), "{", 1, MSG_NOSIGNAL), 1);
  }
  ASSERT_TRUE(run_until_idle());
  int late = connect_serving_the_loop();
  send_whole(late, R"({"cwd":"/late","args":[]})");
  ASSERT_TRUE(run_until_idle());
  EXPECT_FALSE(got) << "a 33rd hand-over was read while 32 were being read";

  ::close(slow.front());
  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->working_directory, "/late");
  EXPECT_EQ(answer_of(late).size(), 1u) << "the running instance did not answer the hand-over it took";
  ::close(late);
  for (std::size_t i = 1; i < slow.size(); ++i) ::close(slow[i]);
}

// Out of descriptors, the listener stops watching its socket for a moment, so the loop goes idle
// instead of spinning on a connection it cannot accept; then it takes it.
TEST_F(SingleInstanceTest, AcceptOutOfDescriptorsPausesInsteadOfSpinning) {
  auto primary = SingleInstanceGuard::acquire(kId, {});
  ASSERT_TRUE(primary) << primary.error();
  std::optional<SecondInstanceMessage> got;
  (*primary)->listen([&](SecondInstanceMessage m) {
    got = std::move(m);
    quit();
  });
  int peer = connect_serving_the_loop();
  send_whole(peer, R"({"cwd":"/starved","args":["halvern"]})");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  bool idle = run_until_idle(5s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(idle) << "the loop spun on the connection it could not accept";
  EXPECT_FALSE(got);

  ASSERT_TRUE(run_loop());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->working_directory, "/starved");
  EXPECT_EQ(answer_of(peer).size(), 1u);
  ::close(peer);
}

// A relative TMPDIR or XDG_RUNTIME_DIR names a different folder from every working folder, so two
// starts would look for the lock in two places: either counts as unset.
TEST_F(SingleInstanceTest, RelativeFoldersAreNeverUsedForTheLock) {
  const std::string uid = std::to_string(::getuid());
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdir_before = saved_tmpdir ? std::optional<std::string>(saved_tmpdir) : std::nullopt;
  fs::create_directories(runtime_ / "tmp");
  fs::create_directories(runtime_ / "runtime");
  ::chmod((runtime_ / "runtime").c_str(), 0700);
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(runtime_.c_str()), 0);

  struct Case {
    const char* name;
    const char* runtime_dir;  // nullptr unsets
    std::string tmpdir;       // "" unsets
    fs::path expected;
  };
  const Case cases[] = {
      {"no runtime folder, a relative TMPDIR", nullptr, "tmp", fs::path("/tmp") / ("halvern-" + uid)},
      {"a relative runtime folder", "runtime", (runtime_ / "tmp").string(), runtime_ / "tmp" / ("halvern-" + uid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_dir) ::setenv("XDG_RUNTIME_DIR", c.runtime_dir, 1); else ::unsetenv("XDG_RUNTIME_DIR");
    if (!c.tmpdir.empty()) ::setenv("TMPDIR", c.tmpdir.c_str(), 1); else ::unsetenv("TMPDIR");
    auto dir = single_instance_dir();
    EXPECT_EQ(dir.value_or(fs::path()), c.expected) << (dir ? "" : dir.error());
  }

  if (tmpdir_before) ::setenv("TMPDIR", tmpdir_before->c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
}

// dconf makes a missing XDG_RUNTIME_DIR on its first use; the guard must have chosen it already, or
// the next start would look for the lock elsewhere and run a second instance.
TEST_F(SingleInstanceTest, MissingRuntimeFolderIsMadeAndUsed) {
  auto missing = runtime_ / "not" / "there";
  ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, missing);
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OwnWorkingDirectory, IsEmptyWhenTheFolderWasRemoved) {
  char pattern[] = "/tmp/halvern-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(pattern), 0);
  EXPECT_EQ(own_working_directory(), fs::path(pattern).string());
  ASSERT_EQ(::rmdir(pattern), 0);
  EXPECT_EQ(own_working_directory(), "");
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
}

}  // namespace
}  // namespace halvern::shell
