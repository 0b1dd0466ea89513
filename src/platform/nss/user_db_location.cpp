/*
 * Finds the user's NSS database folder. HOME is used, or the passwd entry's home when HOME is
 * unset or empty. The folder is .pki/nssdb under it when that exists, else XDG_DATA_HOME/pki/nssdb
 * when that variable is absolute, else .local/share/pki/nssdb. user_nss_database_dir applies this
 * rule to the environment.
 */
#include "platform/nss/user_db_location.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace halvern::platform::nss {
namespace {

std::string home_from_passwd() {
  // A fixed 16 KiB buffer; when getpwuid_r fails or finds no entry, the home is the empty string.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path resolve_user_nss_database_dir(const char* home, const char* xdg_data_home) {
  const std::filesystem::path home_dir = (home && *home) ? std::string(home) : home_from_passwd();
  const auto pki = home_dir / ".pki" / "nssdb";
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder count as absent instead of
  // throwing.
  if (std::filesystem::is_directory(pki, ec)) return pki;
  if (xdg_data_home && *xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute()) {
    return std::filesystem::path(xdg_data_home) / "pki" / "nssdb";
  }
  return home_dir / ".local" / "share" / "pki" / "nssdb";
}

std::filesystem::path user_nss_database_dir() {
  return resolve_user_nss_database_dir(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
}

}  // namespace halvern::platform::nss
