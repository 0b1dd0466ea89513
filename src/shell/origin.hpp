#pragma once
// The application's own origin: the custom scheme that serves the embedded interface.
#include <string_view>

namespace halvern::shell {

inline constexpr std::string_view kAssetScheme = "halvern";
inline constexpr std::string_view kOrigin = "halvern://localhost";
inline constexpr std::string_view kStartUrl = "halvern://localhost/";

// True when the address belongs to the application's own origin (the exact origin, then a path,
// query, fragment or nothing), so "halvern://localhost.evil/" is not ours.
constexpr bool is_own_origin(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  std::string_view rest = url.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace halvern::shell
