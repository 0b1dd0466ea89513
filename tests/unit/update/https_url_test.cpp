/*
 * Tests require_https. It accepts a URL only when its scheme is https, in any case, and a host
 * follows. A refused URL is quoted in its error.
 */
#include "platform/update/https_url.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

TEST(RequireHttps, AcceptsHttpsUrlsOnly) {
  for (const char* url : {"https://vendor.example/public/app/latest", "HTTPS://vendor.example/x.deb",
                          "https://127.0.0.1:8443/public/app/latest"}) {
    EXPECT_TRUE(require_https(url).has_value()) << url;
  }
  // Other schemes are refused, and so are scheme-less, empty and host-less URLs.
  for (const char* url : {"http://vendor.example/public/app/latest", "ftp://vendor.example/x.deb",
                          "file:///etc/passwd", "//vendor.example/x", "vendor.example/x", "", "https://"}) {
    EXPECT_FALSE(require_https(url).has_value()) << url;
  }
}

TEST(RequireHttps, NamesThePlainHttpUrlInItsError) {
  const auto result = require_https("http://vendor.example/public/app/latest");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "refusing a URL that is not https: \"http://vendor.example/public/app/latest\"");
}

}  // namespace
}  // namespace halvern::platform::update
