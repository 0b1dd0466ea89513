/*
 * Builds the application's compiled-in context from constants and helper functions.
 * application_context first checks that kVersion is a plain three-part version. It then derives
 * the plugin settings from the vendor base URL and the updater key. Only after both succeed does
 * it fill an AppContext with the main window, the default icon, the permission grant and the
 * embedded asset table, so any failure returns a text error before any context exists.
 */
#include "context/application_context.hpp"

#include "context/icon_rgba.hpp"
#include "embedded_assets.hpp"

#include <charconv>

namespace halvern::context {

namespace {

// The version text must be a plain semantic version: three numbers, nothing else.
bool is_plain_semver(std::string_view text) {
  // Parses one number per turn and then requires a dot before the next one. For example, "1.0.0"
  // gives three parts, "1.02.0" fails on the leading zero, "1.0." fails because nothing follows
  // the dot, and "1.0" parses but has only two parts. Empty text never enters the loop, so it
  // yields zero parts and is refused.
  int parts = 0;
  while (!text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A sign, a non-digit or a number too large for unsigned makes from_chars report an error, so
    // the text is refused.
    if (ec != std::errc() || end == text.data()) return false;
    // Only numbers of two or more digits are checked here, so a lone "0" part still passes.
    if (end - text.data() > 1 && text.front() == '0') return false;
    ++parts;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != '.') return false;
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  return parts == 3;
}

}  // namespace

shell::WindowConfig main_window() {
  shell::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1000;
  window.height = 550;
  window.resizable = false;
  return window;
}

shell::Icon default_window_icon() {
  return shell::Icon{kIconSize, kIconSize, std::span<const unsigned char>(kDefaultIconRgba)};
}

std::expected<std::string, std::string> updater_endpoint(std::string_view api_base_url) {
  constexpr std::string_view kScheme = "https://";
  if (!api_base_url.starts_with(kScheme)) return std::unexpected("the vendor base URL is not https");
  std::string_view authority = api_base_url.substr(kScheme.size());
  // Keeps only the authority: the text after the scheme up to the first '/', '?' or '#'. For
  // example, a rest of host:8443/v1?x yields host:8443, and any path in the base URL is dropped
  // from the endpoint.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // An empty authority, or one carrying user info before an '@', is refused, so the endpoint
  // always names a host and never carries credentials.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected("the vendor base URL has no host");
  }
  return std::string(kScheme) + std::string(authority) + "/public/app/latest";
}

std::expected<nlohmann::json, std::string> plugin_settings(std::string_view api_base_url, std::string_view pubkey) {
  auto endpoint = updater_endpoint(api_base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The sql plugin preloads the single kDatabaseUrl, and the updater gets exactly one endpoint
  // plus the public key passed through unchanged.
  return nlohmann::json{
      {"sql", {{"preload", {std::string(kDatabaseUrl)}}}},
      {"updater", {{"endpoints", {*endpoint}}, {"pubkey", std::string(pubkey)}}},
  };
}

std::expected<shell::AppContext, std::string> application_context() {
  if (!is_plain_semver(kVersion)) return std::unexpected("the version " + std::string(kVersion) + " does not parse");
  auto plugins = plugin_settings(HALVERN_API_BASE_URL, HALVERN_UPDATER_PUBKEY);
  if (!plugins) return std::unexpected(plugins.error());
  shell::AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kIdentifier);
  context.windows = {main_window()};
  context.plugins = std::move(*plugins);
  context.default_window_icon = default_window_icon();
  context.grant = permission_grant();
  context.assets = assets::table();
  return context;
}

}  // namespace halvern::context
