#pragma once
// Handing a verified package to the system's installer: the package goes into a private temporary
// folder, and the compiled-in installer command runs directly (no shell) with the package's path as
// its last argument, so nothing in a URL or a file name can change what runs.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::platform::update {

// Splits a command into words at blanks; single quotes, double quotes and backslashes group and
// escape as in a POSIX shell, but nothing is expanded.
std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view command);

// A package file in a fresh 0700 folder of the system temp dir; the file and its folder are removed
// when this goes away.
class PrivatePackageFile {
 public:
  PrivatePackageFile(std::filesystem::path folder, std::filesystem::path file);
  PrivatePackageFile(PrivatePackageFile&& other) noexcept;
  PrivatePackageFile& operator=(PrivatePackageFile&&) = delete;
  PrivatePackageFile(const PrivatePackageFile&) = delete;
  PrivatePackageFile& operator=(const PrivatePackageFile&) = delete;
  ~PrivatePackageFile();

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// `extension` includes its dot, e.g. ".deb".
std::expected<PrivatePackageFile, std::string> write_private_package(std::span<const unsigned char> bytes,
                                                                    std::string_view extension);

// Runs `command_words` followed by `package`, waits for it, and reports a start failure, a non-zero
// exit or a signal as an error.
std::expected<void, std::string> run_installer(const std::vector<std::string>& command_words,
                                               const std::filesystem::path& package);

}  // namespace halvern::platform::update
