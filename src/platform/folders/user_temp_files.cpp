#include "platform/folders/user_temp_files.hpp"

#include "platform/folders/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace halvern::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

std::filesystem::path private_folder_path() {
  return system_temp_dir() / ("halvern-" + std::to_string(::getuid()));
}

bool valid_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Opens the private folder (creating it if missing) and checks it through the descriptor, so
// the checked folder is the one the file is then created in.
std::expected<Fd, std::string> open_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // A symlink or a plain file in the folder's place is refused here (ENOTDIR or ELOOP).
    return std::unexpected(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (st.st_uid != ::getuid()) return std::unexpected(os_error_text(EPERM));
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_temp_folder() {
  auto path = private_folder_path();
  auto dir = open_private_folder(path);
  if (!dir) return std::unexpected(dir.error());
  return path;
}

std::expected<std::filesystem::path, std::string> write_user_temp_file(std::string_view file_name,
                                                                       std::span<const std::byte> bytes) {
  if (!valid_file_name(file_name)) return std::unexpected(os_error_text(EINVAL));
  const auto folder = private_folder_path();
  auto dir = open_private_folder(folder);
  if (!dir) return std::unexpected(dir.error());

  const std::string name(file_name);
  Fd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(os_error_text(errno));
  // A file left from an earlier run keeps its old mode through O_TRUNC.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(os_error_text(errno));

  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(file.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return folder / name;
}

std::expected<void, std::string> remove_user_temp_file(std::string_view file_name) {
  if (!valid_file_name(file_name)) return std::unexpected(os_error_text(EINVAL));
  auto dir = open_private_folder(private_folder_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name(file_name);
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace halvern::platform
