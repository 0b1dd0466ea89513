#pragma once
// How the updater reaches the network: one blocking GET that answers the whole body of a 2xx answer,
// or an error text, and an error as soon as the body grows past `max_bytes`. Kept as a plain function
// object so the program can hand in its own HTTP client.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace halvern::platform::update {

using Bytes = std::vector<unsigned char>;
using Fetcher = std::function<std::expected<Bytes, std::string>(const std::string& url, std::size_t max_bytes)>;

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

}  // namespace halvern::platform::update
