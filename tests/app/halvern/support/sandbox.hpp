#pragma once
// A private user for one test: HOME, XDG_RUNTIME_DIR (0700) and no XDG_CONFIG_HOME / XDG_DATA_HOME,
// so the program finds its folders, its database and its NSS store where a new user's would be.
#include <filesystem>
#include <map>
#include <string>

namespace halvern::app_test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_dir() const;
  std::filesystem::path database() const { return config_dir() / "halvern.db"; }
  // Where the program keeps the user's certificates (as Chromium finds the shared NSS database).
  std::filesystem::path nss_dir() const;
  // The environment overrides for a child process (an empty value unsets the variable).
  std::map<std::string, std::string> env() const { return env_; }
  // Puts a folder first on the PATH of the programs the sandbox starts.
  void prepend_path(const std::filesystem::path& folder);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

}  // namespace halvern::app_test
