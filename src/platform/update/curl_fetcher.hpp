#pragma once
// A blocking HTTPS GET on libcurl's easy interface: https only (redirects too), the peer's certificate
// and host name always checked against the system trust store, plus one extra CA certificate where a
// development build names one.
#include "platform/update/fetcher.hpp"

#include <string>

namespace halvern::platform::update {

struct CurlFetcherOptions {
  std::string extra_ca_file;  // PEM file trusted beside the system store; empty for none
};

std::expected<Bytes, std::string> curl_fetch(const std::string& url, const CurlFetcherOptions& options,
                                             std::size_t max_bytes = kNoSizeLimit);

Fetcher make_curl_fetcher(CurlFetcherOptions options = {});

}  // namespace halvern::platform::update
