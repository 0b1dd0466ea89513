#pragma once
// The application's compiled-in context: identity, the window "main", plugin settings, the
// default icon, the permission grant and the embedded interface.
#include "shell/context.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace halvern::context {

inline constexpr std::string_view kProductName = "Halvern";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "com.ostwick.halvern-app";
inline constexpr std::string_view kPackageName = "halvern-app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDatabaseUrl = "sqlite:halvern.db";

// The whole context with the embedded interface (halvern_assets). Fails only when a compiled-in
// value does not parse (the version, the vendor base URL).
std::expected<shell::AppContext, std::string> application_context();

// The pieces, for tests and for contexts that carry other assets.
shell::WindowConfig main_window();
shell::Icon default_window_icon();
shell::PermissionGrant permission_grant();
std::expected<nlohmann::json, std::string> plugin_settings(std::string_view api_base_url, std::string_view pubkey);
// The update manifest's address on the vendor's host: https, the base URL's authority, /public/app/latest.
std::expected<std::string, std::string> updater_endpoint(std::string_view api_base_url);

}  // namespace halvern::context
