// Who runs: the lock, the guard's folder, and the socket the running instance listens on.
#include "shell/single_instance.hpp"

#include "shell/single_instance_wire.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace halvern::shell {

namespace {

using wire::os_error;

// A folder only we may use: ours, not a symlink, no access for group or others.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// A relative folder would be found anew from each start's working folder, and two starts from two
// folders would each take a lock of their own: only an absolute one counts.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_dir() {
  if (const char* runtime = absolute_env("XDG_RUNTIME_DIR")) {
    std::filesystem::path dir(runtime);
    // A missing folder is made now, as GLib's own users (dconf) make it on first use: otherwise a
    // later start would find it there and take its lock in another place than this one.
    if (::access(runtime, F_OK) != 0) (void)g_mkdir_with_parents(runtime, 0700);
    if (is_private_dir(dir)) return dir;
  }
  const char* tmp = absolute_env("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("halvern-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  if (!is_private_dir(dir)) return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir;
}

std::string own_working_directory() {
  // getcwd, unlike std::filesystem::current_path, answers a removed folder with an error value.
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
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

std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> SingleInstanceGuard::acquire(
    std::string_view identifier, const SecondInstanceMessage& message_if_second, HandOverDeadlines deadlines) {
  auto dir = single_instance_dir();
  if (!dir) return std::unexpected("single instance: " + dir.error());
  std::filesystem::path lock_path = *dir / (std::string(identifier) + ".lock");
  std::filesystem::path socket_path = *dir / (std::string(identifier) + ".sock");

  auto guard = std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard());
  guard->socket_path_ = socket_path;
  guard->deadlines_ = deadlines;
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return std::unexpected("single instance: " + os_error(errno));

  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected("single instance: " + os_error(errno));
    guard->role_ = Role::Secondary;
    auto sent = wire::hand_over(socket_path, message_if_second, deadlines.hand_over);
    if (!sent) return std::unexpected("single instance: " + sent.error());
    return guard;
  }

  guard->role_ = Role::Primary;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return std::unexpected("single instance: socket path too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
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

void SingleInstanceGuard::release() {
  if (role_ == Role::Primary && !socket_path_.empty()) ::unlink(socket_path_.c_str());
}

}  // namespace halvern::shell
