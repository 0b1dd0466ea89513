#pragma once
// The updater's settings as this build carries them: the release manifest endpoint on the vendor's
// host, the release signing key, the installer command, and (development builds only) one more
// trusted CA certificate for the HTTPS fetcher.
#include "platform/update/updater_settings.hpp"

#include <string>

namespace halvern::platform::update {

UpdaterSettings compiled_in_settings(std::string current_version);

// Empty in release builds, where only the system trust store counts.
std::string compiled_in_extra_ca_file();

}  // namespace halvern::platform::update
