/*
 * Reads a whole file into a wiping buffer sized by fstat. A small descriptor owner closes the file
 * on every return path, and each failure is reported as strerror text with the errno value.
 */
#include "stores/pfx_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvern::stores {
namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A negative value means no descriptor, as when open failed, so nothing is closed.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<platform::pkcs12::SecureBytes, std::string> read_pfx_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // Opening a directory read-only can succeed, so a directory is refused here as EISDIR.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));

  // Read into one buffer of the file's size: growing a buffer would leave unwiped copies behind.
  platform::pkcs12::SecureBytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // The file ended before st_size bytes, as when it shrank after fstat; truncate keeps only the
    // bytes read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.truncate(done);
  return bytes;
}

}  // namespace halvern::stores
