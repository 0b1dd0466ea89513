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

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; false when it passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, left_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string too_late(std::chrono::milliseconds limit) {
  std::string span = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                : std::to_string(limit.count()) + " ms";
  return "the running instance did not take the hand-over within " + span + "; it may be busy or stuck";
}

// Every step runs against one deadline: a running instance that is stopped, busy or never reads
// must not keep a second start waiting for ever.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const SecondInstanceMessage& message, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  nlohmann::json body = {{"cwd", message.working_directory}, {"args", message.arguments}};
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto deadline = Clock::now() + limit;

  // The running instance takes the lock before it binds its socket, so right after its start the
  // socket may not be there yet; a full backlog answers EAGAIN. Both are worth another try.
  int fd = -1;
  while (true) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    fd = -1;
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return std::unexpected(os_error(err));
    if (left_ms(deadline) == 0) return std::unexpected(too_late(limit) + ": " + os_error(err));
    ::poll(nullptr, 0, std::min(20, left_ms(deadline)));
  }

  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return fail(too_late(limit));
      continue;
    }
    return fail(os_error(errno));
  }
  ::shutdown(fd, SHUT_WR);
  // The running instance closes its side once it has read the whole message: the hand-over is done.
  while (true) {
    char ignored[64];
    ssize_t n = ::recv(fd, ignored, sizeof ignored, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!wait_for(fd, POLLIN, deadline)) return fail(too_late(limit));
      continue;
    }
    return fail(os_error(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path dir(runtime);
    // A missing folder is made now, as GLib's own users (dconf) make it on first use: otherwise a
    // later start would find it there and take its lock in another place than this one.
    if (::access(runtime, F_OK) != 0) (void)g_mkdir_with_parents(runtime, 0700);
    if (is_private_dir(dir)) return dir;
  }
  std::filesystem::path dir = std::filesystem::path(g_get_tmp_dir()) / ("halvern-" + std::to_string(::getuid()));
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

SingleInstanceGuard::~SingleInstanceGuard() {
  while (!readers_.empty()) finish(readers_.back().get(), false);
  if (source_id_ != 0) g_source_remove(source_id_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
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
    auto sent = hand_over(socket_path, message_if_second, deadlines.hand_over);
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

struct SingleInstanceGuard::Reader {
  SingleInstanceGuard* guard = nullptr;
  int fd = -1;
  unsigned io_source = 0;
  unsigned deadline_source = 0;
  std::string text;

  static gboolean on_readable(int fd, GIOCondition, gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        reader->text.append(buffer, static_cast<std::size_t>(n));
        if (reader->text.size() > kMaxMessageBytes) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      reader->io_source = 0;  // removed by returning
      reader->guard->finish(reader, n == 0);
      return G_SOURCE_REMOVE;
    }
    spdlog::error("(single_instance) ignored a hand-over larger than {} bytes", kMaxMessageBytes);
    reader->io_source = 0;
    reader->guard->finish(reader, false);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_deadline(gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    spdlog::error("(single_instance) dropped a hand-over that did not end in time");
    reader->deadline_source = 0;
    reader->guard->finish(reader, false);
    return G_SOURCE_REMOVE;
  }
};

int SingleInstanceGuard::on_incoming(int listen_fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstanceGuard*>(data);
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return G_SOURCE_CONTINUE;

    // Only the same user may hand over; the folder's mode says so too, the peer's credentials make sure.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      spdlog::error("(single_instance) refused a hand-over from another user");
      ::close(fd);
      continue;
    }
    // Read as the bytes come, on this loop but never waiting on them, within one deadline.
    auto reader = std::make_unique<Reader>();
    reader->guard = self;
    reader->fd = fd;
    reader->io_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      &Reader::on_readable, reader.get());
    reader->deadline_source =
        g_timeout_add(static_cast<guint>(self->deadlines_.read.count()), &Reader::on_deadline, reader.get());
    self->readers_.push_back(std::move(reader));
  }
}

void SingleInstanceGuard::finish(Reader* reader, bool complete) {
  if (reader->io_source != 0) g_source_remove(reader->io_source);
  if (reader->deadline_source != 0) g_source_remove(reader->deadline_source);
  // Closing our side tells the second start that its hand-over is over.
  ::close(reader->fd);
  std::string text = std::move(reader->text);
  std::erase_if(readers_, [reader](const auto& r) { return r.get() == reader; });
  if (!complete) return;

  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cwd") || !parsed["cwd"].is_string() ||
      !parsed.contains("args") || !parsed["args"].is_array()) {
    spdlog::error("(single_instance) ignored a malformed hand-over");
    return;
  }
  SecondInstanceMessage message;
  message.working_directory = parsed["cwd"].get<std::string>();
  for (const auto& arg : parsed["args"]) {
    if (arg.is_string()) message.arguments.push_back(arg.get<std::string>());
  }
  if (on_message_) on_message_(std::move(message));
}

}  // namespace halvern::shell
