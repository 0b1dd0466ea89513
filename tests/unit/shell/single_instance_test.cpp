// The single-instance guard with real sockets and lock files in a private runtime folder: the
// running instance's side on this thread's GLib loop, second starts on threads of their own.
#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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

  // A second start on a thread of its own; it answers the role it got, or the error.
  static std::future<std::expected<SingleInstanceGuard::Role, std::string>> second_start(
      SecondInstanceMessage message, HandOverDeadlines deadlines = {}) {
    return std::async(std::launch::async, [message, deadlines]() -> std::expected<SingleInstanceGuard::Role, std::string> {
      auto guard = SingleInstanceGuard::acquire(kId, message, deadlines);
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
  (*primary)->listen([&](SecondInstanceMessage m) {
    events_.push_back("hand-over " + m.working_directory);
    quit();
  });

  int slow = connect_raw();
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
  EXPECT_EQ(events_, (std::vector<std::string>{"hand-over /home/someone", "slow peer closed"}));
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
