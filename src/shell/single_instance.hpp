#pragma once
// One running instance per user and identifier: an flock'ed lock file decides who runs, a Unix
// socket beside it carries a second start's working directory and arguments to the running one.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::shell {

struct SecondInstanceMessage {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// How long each side of a hand-over may take, start to end. The running instance reads every
// hand-over without blocking its loop and drops one that has not ended by `read`; a second start
// gives up on a running instance that has not taken its message by `hand_over`.
struct HandOverDeadlines {
  std::chrono::milliseconds hand_over{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(2)};
};

// The folder of the guard's files: $XDG_RUNTIME_DIR when it is an absolute path and usable, else a
// 0700 folder of the user's in the temp dir ($TMPDIR when it is an absolute path, else /tmp;
// created, and refused when another user owns it or it is a symlink).
std::expected<std::filesystem::path, std::string> single_instance_dir();

class SingleInstanceGuard {
 public:
  enum class Role { Primary, Secondary };
  ~SingleInstanceGuard();

  // Primary: this process holds the lock and listens. Secondary: the message was handed to the
  // running instance; the caller ends the process.
  static std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> acquire(
      std::string_view identifier, const SecondInstanceMessage& message_if_second,
      HandOverDeadlines deadlines = {});

  Role role() const { return role_; }
  // Primary only: serves hand-overs on the default main context from now on; `on_message` runs
  // there, once a hand-over has been read whole and taken. At most `kMaxReading` hand-overs are
  // read at once; later ones wait in the socket's queue until one of those ends.
  void listen(std::function<void(SecondInstanceMessage)> on_message);
  // Removes the socket file (the lock goes with the process).
  void release();

  static constexpr std::size_t kMaxReading = 32;

  struct Reader;  // one hand-over being read

 private:
  SingleInstanceGuard();

  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool listening_ = false;
  unsigned source_id_ = 0;        // the watch on listen_fd_, while it is watched
  unsigned accept_retry_id_ = 0;  // the timer that watches it again after a shortage of descriptors
  bool short_of_descriptors_ = false;
  HandOverDeadlines deadlines_;
  std::filesystem::path socket_path_;
  std::function<void(SecondInstanceMessage)> on_message_;
  std::vector<std::unique_ptr<Reader>> readers_;

  static int on_incoming(int fd, unsigned condition, void* self);
  static int on_accept_retry(void* self);
  // Watches the listening socket unless it is watched already, a retry is pending or the readers
  // are at their bound.
  void watch_listener();
  void finish(Reader* reader, bool complete);
};

// The process's own argument list, read from /proc/self/cmdline.
std::vector<std::string> own_arguments();

// The working directory, or an empty text when it has none (it was removed, or is out of reach).
std::string own_working_directory();

}  // namespace halvern::shell
