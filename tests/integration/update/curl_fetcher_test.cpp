/*
 * Tests curl_fetch and make_curl_fetcher against a real loopback HTTPS server whose certificate is
 * issued by the test CA, which the fixture trusts through the extra CA file option. Each test sets
 * routes on the server, fetches them, and checks either the exact bytes received or the error
 * text. The cases cover the size limit, an unknown issuer, a host-name mismatch, an error status,
 * a missing CA file, and redirects that must stay on https.
 */
#include "platform/update/curl_fetcher.hpp"
#include "https_test_server.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

using testing::HttpsTestServer;
using testing::test_certificates;

// Used where the test fixes only part of an error text, such as the certificate failures.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CurlFetcherTest : public ::testing::Test {
 protected:
  HttpsTestServer server_{test_certificates().server_cert, test_certificates().server_key};
  // Trusts the test CA as an extra file; passing {} instead leaves the server's issuer unknown.
  CurlFetcherOptions trusting_{.extra_ca_file = test_certificates().ca.string()};
};

TEST_F(CurlFetcherTest, FetchesTheWholeBodyFromAServerOfTheExtraCa) {
  // The explicit length 9 keeps the leading NUL byte, and the padding makes 300009 bytes, so a
  // body cut at a zero byte or truncated would fail the comparison.
  const std::string body = std::string("\x00\x01binary\xff", 9) + std::string(300000, 'z');
  server_.serve("/dl/p.deb", body);
  const auto fetched = curl_fetch(server_.url("/dl/p.deb"), trusting_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), body);
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999, with that exact
// message; the fetcher callable takes the limit as its second argument.
TEST_F(CurlFetcherTest, StopsAtTheSizeLimit) {
  server_.serve("/latest", std::string(1000, 'm'));
  const auto whole = curl_fetch(server_.url("/latest"), trusting_, 1000);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->size(), 1000u);
  const auto cut = curl_fetch(server_.url("/latest"), trusting_, 999);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "GET " + server_.url("/latest") + " failed: the answer is larger than 999 bytes");
  EXPECT_FALSE(make_curl_fetcher(trusting_)(server_.url("/latest"), 10).has_value());
}

TEST_F(CurlFetcherTest, RefusesAServerTheTrustStoreDoesNotKnow) {
  server_.serve("/x", "x");
  // Empty options add no CA, so the test CA that issued the server certificate is unknown.
  const auto fetched = curl_fetch(server_.url("/x"), {});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(contains(fetched.error(), "certificate")) << fetched.error();
}

TEST_F(CurlFetcherTest, RefusesACertificateForAnotherHost) {
  HttpsTestServer elsewhere{test_certificates().wrong_host_cert, test_certificates().wrong_host_key};
  elsewhere.serve("/x", "x");
  const auto fetched = curl_fetch(elsewhere.url("/x"), trusting_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(contains(fetched.error(), "127.0.0.1")) << fetched.error();
}

TEST_F(CurlFetcherTest, ReportsAnErrorStatusAndAMissingExtraCaFile) {
  // No route was served, so the handler answers 404.
  auto fetched = curl_fetch(server_.url("/missing"), trusting_);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "GET " + server_.url("/missing") + " answered HTTP status 404");

  server_.serve("/x", "x");
  // The CA path does not exist; the error has to name it.
  fetched = curl_fetch(server_.url("/x"), {.extra_ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(contains(fetched.error(), "/nonexistent/ca.pem")) << fetched.error();
}

TEST_F(CurlFetcherTest, FollowsHttpsRedirectsButNeverToPlainHttp) {
  server_.serve("/real.deb", "package");
  server_.redirect("/moved.deb", server_.url("/real.deb"));
  const auto fetched = curl_fetch(server_.url("/moved.deb"), trusting_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "package");

  std::string plain = server_.url("/real.deb");
  // Replacing the first five characters turns "https" into "http" with the same host and port,
  // which the TLS-only server cannot serve.
  plain.replace(0, 5, "http");
  server_.redirect("/downgrade.deb", plain);
  EXPECT_FALSE(curl_fetch(server_.url("/downgrade.deb"), trusting_).has_value());
  EXPECT_FALSE(curl_fetch(plain, trusting_).has_value());
  // The single hit comes from the first fetch, which was redirected.
  EXPECT_EQ(server_.hits("/real.deb"), 1);
}

}  // namespace
}  // namespace halvern::platform::update
