// The running instance's side of the hand-over: every message read on the main loop as its bytes
// come, never waiting on a peer.
#include "shell/single_instance.hpp"

#include "shell/single_instance_wire.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

namespace halvern::shell {

namespace {

// Long enough for a few descriptors to come free, short against a second start's 10 s.
constexpr guint kAcceptRetryMs = 250;

}  // namespace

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
        if (reader->text.size() > wire::kMaxMessageBytes) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      reader->io_source = 0;  // removed by returning
      reader->guard->finish(reader, n == 0);
      return G_SOURCE_REMOVE;
    }
    spdlog::error("(single_instance) ignored a hand-over larger than {} bytes", wire::kMaxMessageBytes);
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

SingleInstanceGuard::SingleInstanceGuard() = default;

SingleInstanceGuard::~SingleInstanceGuard() {
  listening_ = false;  // no reader's end may watch the socket again
  if (source_id_ != 0) g_source_remove(source_id_);
  if (accept_retry_id_ != 0) g_source_remove(accept_retry_id_);
  while (!readers_.empty()) finish(readers_.back().get(), false);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstanceGuard::listen(std::function<void(SecondInstanceMessage)> on_message) {
  on_message_ = std::move(on_message);
  listening_ = true;
  watch_listener();
}

void SingleInstanceGuard::watch_listener() {
  if (!listening_ || source_id_ != 0 || accept_retry_id_ != 0 || readers_.size() >= kMaxReading) return;
  source_id_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstanceGuard::on_incoming),
                             this);
}

int SingleInstanceGuard::on_accept_retry(void* data) {
  auto* self = static_cast<SingleInstanceGuard*>(data);
  self->accept_retry_id_ = 0;
  self->watch_listener();
  return G_SOURCE_REMOVE;
}

int SingleInstanceGuard::on_incoming(int listen_fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstanceGuard*>(data);
  while (true) {
    // At the bound, later hand-overs stay queued, unread, until a reader ends.
    if (self->readers_.size() >= kMaxReading) {
      self->source_id_ = 0;
      return G_SOURCE_REMOVE;
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE) {
        // The connection stays queued and the socket stays readable: watching it now would only
        // spin the loop. Look again in a moment.
        if (!self->short_of_descriptors_) {
          spdlog::error("(single_instance) cannot take a hand-over now: {}", wire::os_error(err));
        }
        self->short_of_descriptors_ = true;
        self->source_id_ = 0;
        self->accept_retry_id_ = g_timeout_add(kAcceptRetryMs, reinterpret_cast<GSourceFunc>(&on_accept_retry), self);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }
    self->short_of_descriptors_ = false;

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
  std::optional<SecondInstanceMessage> message;
  if (complete) {
    message = wire::decode(reader->text);
    if (!message) spdlog::error("(single_instance) ignored a malformed hand-over");
  }
  // The answer tells the second start that its message was taken; closing without it, that it was
  // not. One byte always fits in the peer's empty receive buffer; a peer already gone is no matter.
  if (message) (void)::send(reader->fd, &wire::kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(reader->fd);
  std::erase_if(readers_, [reader](const auto& r) { return r.get() == reader; });
  watch_listener();
  if (message && on_message_) on_message_(std::move(*message));
}

}  // namespace halvern::shell
