#pragma once
// One running instance per user and identifier: an flock'ed lock file decides who runs, a Unix
// socket beside it carries a second start's working directory and arguments to the running one.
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

// The folder of the guard's files: $XDG_RUNTIME_DIR when it is usable, else a 0700 folder of the
// user's in the temp dir (created, and refused when another user owns it or it is a symlink).
std::expected<std::filesystem::path, std::string> single_instance_dir();

class SingleInstanceGuard {
 public:
  enum class Role { Primary, Secondary };
  ~SingleInstanceGuard();

  // Primary: this process holds the lock and listens. Secondary: the message was handed to the
  // running instance; the caller ends the process.
  static std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> acquire(
      std::string_view identifier, const SecondInstanceMessage& message_if_second);

  Role role() const { return role_; }
  // Primary only: serves hand-overs on the default main context from now on.
  void listen(std::function<void(SecondInstanceMessage)> on_message);
  // Removes the socket file (the lock goes with the process).
  void release();

 private:
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_id_ = 0;
  std::filesystem::path socket_path_;
  std::function<void(SecondInstanceMessage)> on_message_;

  static int on_incoming(int fd, unsigned condition, void* self);
};

// The process's own argument list, read from /proc/self/cmdline.
std::vector<std::string> own_arguments();

}  // namespace halvern::shell
