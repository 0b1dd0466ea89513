#include "platform/folders/user_temp_files.hpp"

#include "platform/folders/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Every file this process has written and not yet removed, with a descriptor that holds a shared
// lock on it: the start-up sweep of another process (or of a later run) removes only files that
// nobody holds, so it never takes a file away from an installation in progress.
std::mutex held_mutex;
std::unordered_map<std::string, int> held_files;

void hold_file(const std::string& name, int fd) {
  std::lock_guard lock(held_mutex);
  auto [at, inserted] = held_files.try_emplace(name, fd);
  if (!inserted) {
    ::close(at->second);
    at->second = fd;
  }
}

void let_go_of(const std::string& name) {
  std::lock_guard lock(held_mutex);
  if (auto at = held_files.find(name); at != held_files.end()) {
    ::close(at->second);
    held_files.erase(at);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates (or truncates) the file and takes its shared lock. A sweep can remove the name between
// the two steps; then the descriptor refers to a file no longer linked, and the name is made again.
std::expected<Fd, std::string> create_locked(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(os_error_text(errno));
    while (::flock(file.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (st.st_nlink > 0) return file;
  }
  return std::unexpected(os_error_text(EAGAIN));
}

std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes) {
  // A file left from an earlier run keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(os_error_text(errno));
  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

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
  auto file = create_locked(dir->get(), name);
  if (!file) return std::unexpected(file.error());

  // Whatever breaks off leaves no part of the file behind. The lock lives on in a second
  // descriptor of the same open file, so closing the written one (whose result reports late
  // write errors) does not release it.
  auto fail = [&](int error) -> std::expected<std::filesystem::path, std::string> {
    ::unlinkat(dir->get(), name.c_str(), 0);
    return std::unexpected(os_error_text(error));
  };
  if (auto written = write_all(file->get(), bytes); !written) {
    ::unlinkat(dir->get(), name.c_str(), 0);
    return std::unexpected(written.error());
  }
  // dup would drop close-on-exec: an installer the updater spawns must not inherit the key's file.
  Fd lock(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
  if (lock.get() < 0) return fail(errno);
  if (::close(file->release()) != 0) return fail(errno);
  hold_file(name, lock.release());
  return folder / name;
}

std::expected<void, std::string> remove_user_temp_file(std::string_view file_name) {
  if (!valid_file_name(file_name)) return std::unexpected(os_error_text(EINVAL));
  auto dir = open_private_folder(private_folder_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name(file_name);
  const bool removed = ::unlinkat(dir->get(), name.c_str(), 0) == 0;
  const int error = errno;
  let_go_of(name);
  if (!removed) return std::unexpected(os_error_text(error));
  return {};
}

std::expected<void, std::string> remove_stale_user_temp_files() {
  auto dir = open_private_folder(private_folder_path());
  if (!dir) return std::unexpected(dir.error());
  Fd listing(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
  if (listing.get() < 0) return std::unexpected(os_error_text(errno));
  DIR* entries = ::fdopendir(listing.get());
  if (!entries) return std::unexpected(os_error_text(errno));
  listing.release();  // owned by `entries` now
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat named {};
    if (::fstatat(dir->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(named.st_mode)) {
      ::unlinkat(dir->get(), name.c_str(), 0);  // never made by this program: the link goes, not its target
      continue;
    }
    if (!S_ISREG(named.st_mode)) continue;
    Fd file(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // held by a running installation
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !same_file(opened, named)) continue;
    ::unlinkat(dir->get(), name.c_str(), 0);
  }
  ::closedir(entries);
  return {};
}

}  // namespace halvern::platform
