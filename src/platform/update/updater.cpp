/*
 * Drives an update: check fetches and reads the manifest from the configured endpoint, and
 * download_and_install fetches, verifies and installs the package an Update names;
 * check_download_and_install runs both in turn. Each body is an immediately invoked lambda whose
 * failure logged writes to the log once on the way out.
 */
#include "platform/update/updater.hpp"

#include "platform/update/https_url.hpp"
#include "platform/update/installer_handoff.hpp"
#include "platform/update/minisign.hpp"

#include <spdlog/spdlog.h>

namespace halvern::platform::update {
namespace {

constexpr std::string_view kPackageExtension = ".deb";

template <typename T>
std::expected<T, std::string> logged(std::expected<T, std::string> result) {
  if (!result) spdlog::error("(updater) {}", result.error());
  return result;
}

}  // namespace

Updater::Updater(UpdaterSettings settings, Fetcher fetcher)
    : settings_(std::move(settings)), fetcher_(std::move(fetcher)) {}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  return logged([&]() -> std::expected<std::optional<Update>, std::string> {
    // The endpoint is checked before anything is sent, and the manifest fetch is capped at
    // kMaxManifestBytes.
    if (auto https = require_https(settings_.endpoint); !https) return std::unexpected(https.error());
    spdlog::info("(updater) checking {} for a newer version", settings_.endpoint);
    const auto body = fetcher_(settings_.endpoint, kMaxManifestBytes);
    if (!body) return std::unexpected(body.error());
    auto update = read_release_manifest(*body, settings_.current_version);
    if (update && *update) spdlog::info("(updater) version {} is offered", (*update)->version);
    if (update && !*update) spdlog::info("(updater) no newer version is offered");
    return update;
  }());
}

std::expected<void, std::string> Updater::download_and_install(const Update& update) const {
  return logged([&]() -> std::expected<void, std::string> {
    if (auto https = require_https(update.download_url); !https) return std::unexpected(https.error());
    // The key and installer command are read before downloading, so a bad setting fails without
    // network traffic.
    const auto key = parse_minisign_public_key(settings_.pubkey);
    if (!key) return std::unexpected(key.error());
    const auto installer = split_command_words(settings_.installer_command);
    if (!installer) return std::unexpected(installer.error());

    spdlog::info("(updater) downloading version {} from {}", update.version, update.download_url);
    // The package has no size cap; nothing is written to disk until its signature checks out.
    const auto package = fetcher_(update.download_url, kNoSizeLimit);
    if (!package) return std::unexpected(package.error());
    const auto verified = verify_encoded_minisign_signature(*key, *package, update.signature);
    if (!verified) return std::unexpected(verified.error());
    spdlog::info("(updater) package signature verified ({})", verified->trusted_comment);

    const auto file = write_private_package(*package, kPackageExtension);
    if (!file) return std::unexpected(file.error());
    spdlog::info("(updater) handing the package to the installer");
    // The package file lives in file until this lambda returns, so it is deleted only after the
    // installer has finished.
    if (auto ran = run_installer(*installer, file->path()); !ran) return std::unexpected(ran.error());
    spdlog::info("(updater) the installer has installed version {}", update.version);
    return {};
  }());
}

std::expected<void, std::string> Updater::check_download_and_install() const {
  const auto offer = check();
  if (!offer) return std::unexpected(offer.error());
  // Having nothing to install is an error here, and this error is not passed through logged.
  if (!*offer) return std::unexpected(std::string{"no newer version is offered"});
  return download_and_install(**offer);
}

}  // namespace halvern::platform::update
