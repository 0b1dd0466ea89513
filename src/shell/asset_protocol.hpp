#pragma once
// Answers the webview's requests to the application's origin from the asset table.
#include "shell/assets.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> body;
};

// The path the request names, as the lookup uses it: query and fragment cut off, one trailing "/"
// removed, percent escapes decoded, empty → "index.html", leading "/" dropped.
std::string requested_asset_path(std::string_view url);

// The content type chosen from the requested path (not from the asset that was found).
std::string asset_content_type(std::string_view requested_path);

AssetResponse answer_asset_request(std::string_view url, const AssetTable& table);

}  // namespace halvern::shell
