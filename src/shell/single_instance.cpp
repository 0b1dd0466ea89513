#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace halvern::shell {

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A folder only we may use: ours, not a symlink, no access for group or others.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const SecondInstanceMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  nlohmann::json body = {{"cwd", message.working_directory}, {"args", message.arguments}};
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The running instance takes the lock before it binds its socket, so right after its start the
  // socket may not be there yet: keep trying for a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int last_error = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int err = errno;
          ::close(fd);
          return std::unexpected(os_error(err));
        }
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Wait for the running instance to close its side, so the hand-over is complete.
      char ignored;
      while (::recv(fd, &ignored, 1, 0) > 0) {
      }
      ::close(fd);
      return {};
    }
    last_error = errno;
    ::close(fd);
    ::poll(nullptr, 0, 20);
  }
  return std::unexpected("the running instance does not answer: " + os_error(last_error));
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path dir(runtime);
    if (is_private_dir(dir)) return dir;
  }
  std::filesystem::path dir = std::filesystem::path(g_get_tmp_dir()) / ("halvern-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  if (!is_private_dir(dir)) return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (source_id_ != 0) g_source_remove(source_id_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> SingleInstanceGuard::acquire(
    std::string_view identifier, const SecondInstanceMessage& message_if_second) {
  auto dir = single_instance_dir();
  if (!dir) return std::unexpected("single instance: " + dir.error());
  std::filesystem::path lock_path = *dir / (std::string(identifier) + ".lock");
  std::filesystem::path socket_path = *dir / (std::string(identifier) + ".sock");

  auto guard = std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard());
  guard->socket_path_ = socket_path;
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return std::unexpected("single instance: " + os_error(errno));

  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected("single instance: " + os_error(errno));
    guard->role_ = Role::Secondary;
    auto sent = hand_over(socket_path, message_if_second);
    if (!sent) return std::unexpected("single instance: " + sent.error());
    return guard;
  }

  guard->role_ = Role::Primary;
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("single instance: socket path too long");
  ::unlink(socket_path.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (guard->listen_fd_ < 0) return std::unexpected("single instance: " + os_error(errno));
  mode_t old_mask = ::umask(077);
  int bound = ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected("single instance: " + os_error(bind_error));
  if (::listen(guard->listen_fd_, 8) != 0) return std::unexpected("single instance: " + os_error(errno));
  return guard;
}

void SingleInstanceGuard::listen(std::function<void(SecondInstanceMessage)> on_message) {
  on_message_ = std::move(on_message);
  source_id_ = g_unix_fd_add(listen_fd_, G_IO_IN,
                             reinterpret_cast<GUnixFDSourceFunc>(&SingleInstanceGuard::on_incoming), this);
}

void SingleInstanceGuard::release() {
  if (role_ == Role::Primary && !socket_path_.empty()) ::unlink(socket_path_.c_str());
}

int SingleInstanceGuard::on_incoming(int listen_fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstanceGuard*>(data);
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return G_SOURCE_CONTINUE;

  // Only the same user may hand over; the folder's mode says so too, the peer's credentials make sure.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    spdlog::error("(single_instance) refused a hand-over from another user");
    ::close(fd);
    return G_SOURCE_CONTINUE;
  }
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxMessageBytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cwd") || !parsed["cwd"].is_string() ||
      !parsed.contains("args") || !parsed["args"].is_array()) {
    spdlog::error("(single_instance) ignored a malformed hand-over");
    return G_SOURCE_CONTINUE;
  }
  SecondInstanceMessage message;
  message.working_directory = parsed["cwd"].get<std::string>();
  for (const auto& arg : parsed["args"]) {
    if (arg.is_string()) message.arguments.push_back(arg.get<std::string>());
  }
  if (self->on_message_) self->on_message_(std::move(message));
  return G_SOURCE_CONTINUE;
}

}  // namespace halvern::shell
