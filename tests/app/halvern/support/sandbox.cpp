/*
 * Makes a throwaway home under /tmp for one test, together with the environment a child process is
 * started with. The constructor creates home and a 0700 runtime folder and fills env_; the
 * destructor deletes the whole tree.
 */
#include "sandbox.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace halvern::app_test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  char pattern[] = "/tmp/halvern-app-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the created folder's name.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(home());
  fs::create_directories(root_ / "runtime");
  ::chmod((root_ / "runtime").c_str(), 0700);
  const char* path = std::getenv("PATH");
  env_ = {{"HOME", home().string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", ""},
          {"XDG_CACHE_HOME", ""},
          {"TMPDIR", ""},
          {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path Sandbox::config_dir() const { return home() / ".config" / "com.ostwick.halvern-app"; }

fs::path Sandbox::nss_dir() const {
  // ~/.pki/nssdb is chosen only when it already exists, otherwise the path under .local/share.
  if (fs::is_directory(home() / ".pki" / "nssdb")) return home() / ".pki" / "nssdb";
  return home() / ".local" / "share" / "pki" / "nssdb";
}

void Sandbox::prepend_path(const fs::path& folder) { env_["PATH"] = folder.string() + ":" + env_["PATH"]; }

}  // namespace halvern::app_test
