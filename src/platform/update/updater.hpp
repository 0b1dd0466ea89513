#pragma once
// The self-updater: asks the one configured endpoint for the release manifest, and downloads,
// verifies and hands over a newer package. Every call blocks; run it off the main thread.
//
//   Updater updater{compiled_in_settings("1.0.0"), make_curl_fetcher({compiled_in_extra_ca_file()})};
//   auto offer = updater.check();                 // nothing when no newer version is offered
//   auto done = updater.download_and_install(**offer);
//   if (done) std::exit(0);                       // the installer has the package; the caller ends
#include "platform/update/fetcher.hpp"
#include "platform/update/release_manifest.hpp"
#include "platform/update/updater_settings.hpp"

#include <expected>
#include <optional>
#include <string>

namespace halvern::platform::update {

class Updater {
 public:
  Updater(UpdaterSettings settings, Fetcher fetcher);

  std::expected<std::optional<Update>, std::string> check() const;

  // Download, signature check, private copy, installer run. A package that fails any check is never
  // written to disk, and the installer never runs for it.
  std::expected<void, std::string> download_and_install(const Update& update) const;

  // The whole sequence; that no newer version is offered is an error here, since success means the
  // caller ends the program.
  std::expected<void, std::string> check_download_and_install() const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  Fetcher fetcher_;
};

}  // namespace halvern::platform::update
