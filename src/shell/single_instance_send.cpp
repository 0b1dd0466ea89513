// The second start's side of the hand-over.
#include "shell/single_instance_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvern::shell::wire {

namespace {

using Clock = std::chrono::steady_clock;

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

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

std::string refused(std::size_t bytes) {
  return "the running instance did not take the hand-over; it refused the message of " + std::to_string(bytes) +
         " bytes (more than 1 MiB, or not in the form it reads)";
}

// The running instance closing on us before its answer means it threw the message away.
bool closed_by_running_instance(int err) { return err == EPIPE || err == ECONNRESET; }

}  // namespace

// Every step runs against one deadline: a running instance that is stopped, busy or never reads
// must not keep a second start waiting for ever.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const SecondInstanceMessage& message, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  const std::string text = encode(message);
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
    if (n < 0 && closed_by_running_instance(errno)) return fail(refused(text.size()));
    return fail(os_error(errno));
  }
  ::shutdown(fd, SHUT_WR);
  // Only the running instance's answer makes the hand-over done; its end without one is a refusal.
  while (true) {
    char answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) {
      if (answer != kTaken) return fail(refused(text.size()));
      ::close(fd);
      return {};
    }
    if (n == 0) return fail(refused(text.size()));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!wait_for(fd, POLLIN, deadline)) return fail(too_late(limit));
      continue;
    }
    if (closed_by_running_instance(errno)) return fail(refused(text.size()));
    return fail(os_error(errno));
  }
}

}  // namespace halvern::shell::wire
