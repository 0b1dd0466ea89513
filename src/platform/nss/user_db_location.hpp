#pragma once
// Where the current user's NSS shared database lives, found the way Chromium finds it, so that the
// browser offers the certificates kept there.
#include <filesystem>

namespace halvern::platform::nss {

// $HOME/.pki/nssdb when that folder exists, else $XDG_DATA_HOME/pki/nssdb (an unset, empty or
// relative XDG_DATA_HOME counts as $HOME/.local/share).
std::filesystem::path user_nss_database_dir();

// The same rule on given values; null stands for an unset variable.
std::filesystem::path resolve_user_nss_database_dir(const char* home, const char* xdg_data_home);

}  // namespace halvern::platform::nss
