#pragma once
// How the updater reaches the network: one blocking GET that answers the whole body of a 2xx answer,
// or an error text. Kept as a plain function object so the program can hand in its own HTTP client.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace halvern::platform::update {

using Bytes = std::vector<unsigned char>;
using Fetcher = std::function<std::expected<Bytes, std::string>(const std::string& url)>;

}  // namespace halvern::platform::update
