/*
 * Turns a configured installer command into argument words, writes verified package bytes into a
 * new private folder, and runs the installer on that file without a shell. write_private_package
 * returns a PrivatePackageFile that owns the folder and file, and run_installer takes the words
 * plus that owner's path; the files are deleted when the owner is destroyed, so it must outlive
 * the installer run.
 */
#include "platform/update/installer_handoff.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

// Passed to posix_spawnp so the installer inherits this process's environment.
extern char** environ;

namespace halvern::platform::update {
namespace {

constexpr std::string_view kPackageStem = "halvern-update";

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// Example: dpkg -i 'my pkg' "a\"b" gives dpkg, -i, my pkg and a"b. Any quote starts a word, so ''
// alone yields one empty word; inside double quotes a backslash escapes only a quote or a
// backslash and is otherwise kept.
std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const auto close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(std::string{"the installer command has an unclosed quote"});
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return std::unexpected(std::string{"the installer command has an unclosed quote"});
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\')) ++i;
        word.push_back(command[i]);
      }
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::unexpected(std::string{"the installer command ends in a backslash"});
      // Outside quotes a backslash takes the next character literally, even a blank, which then
      // joins the word.
      word.push_back(command[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return std::unexpected(std::string{"the installer command is empty"});
  return words;
}

PrivatePackageFile::PrivatePackageFile(std::filesystem::path folder, std::filesystem::path file)
    : folder_(std::move(folder)), file_(std::move(file)) {}

// Clearing the moved-from paths makes its destructor skip removal, so only the new owner deletes
// the files.
PrivatePackageFile::PrivatePackageFile(PrivatePackageFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
  other.file_.clear();
}

// Errors are ignored; the file goes first because a folder is only removed once empty, and the
// folder is still removed when the file was never created.
PrivatePackageFile::~PrivatePackageFile() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  std::filesystem::remove(folder_, ignored);
}

std::expected<PrivatePackageFile, std::string> write_private_package(std::span<const unsigned char> bytes,
                                                                    std::string_view extension) {
  std::error_code error;
  const auto temp_root = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(fmt::format("no temporary folder: {}", error.message()));

  // mkdtemp makes a new folder of mode 0700 under a random name, so no other user can have placed or
  // replaced anything inside it.
  std::string folder_template = (temp_root / fmt::format("{}-XXXXXX", kPackageStem)).string();
  if (mkdtemp(folder_template.data()) == nullptr) {
    return std::unexpected(fmt::format("could not create a private temporary folder: {}", os_error_text(errno)));
  }
  const std::filesystem::path folder{folder_template};
  // The owner exists before the file is opened, so every later failure return also removes the
  // folder.
  PrivatePackageFile package{folder, folder / fmt::format("{}{}", kPackageStem, extension)};

  // O_EXCL with O_NOFOLLOW refuses any existing file or symbolic link at the path; 0600 keeps the
  // file to this user.
  const int fd = ::open(package.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("could not create the package file: {}", os_error_text(errno)));
  std::size_t written = 0;
  // write may store fewer bytes than asked; the loop resumes at the new offset, and EINTR retries
  // the same call.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int write_error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("could not write the package file: {}", os_error_text(write_error)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(fmt::format("could not write the package file: {}", os_error_text(errno)));
  }
  return package;
}

std::expected<void, std::string> run_installer(const std::vector<std::string>& command_words,
                                               const std::filesystem::path& package) {
  if (command_words.empty()) return std::unexpected(std::string{"the installer command is empty"});
  // A copy, so the package path is appended without changing the caller's words; argv points into
  // this copy.
  std::vector<std::string> words = command_words;
  words.push_back(package.string());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp searches PATH when the first word has no slash, and returns its error number
  // instead of setting errno.
  const int spawn_error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawn_error != 0) {
    return std::unexpected(
        fmt::format("the installer \"{}\" could not be started: {}", words.front(), os_error_text(spawn_error)));
  }
  int status = 0;
  // Retries on EINTR so a signal delivered to this process does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(fmt::format("lost track of the installer \"{}\": {}", words.front(), os_error_text(errno)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected(
        fmt::format("the installer \"{}\" failed with exit code {}", words.front(), WEXITSTATUS(status)));
  }
  return std::unexpected(fmt::format("the installer \"{}\" was ended by signal {}", words.front(), WTERMSIG(status)));
}

}  // namespace halvern::platform::update
