/*
 * Checks a URL with libcurl's own URL parser before any transfer: the text is parsed into a CURLU
 * handle, then its scheme and host are read back as curl-allocated strings whose deleters free
 * them on every return path.
 */
#include "platform/update/https_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <strings.h>

namespace halvern::platform::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Gives null when curl cannot produce the part, such as a URL with no host, so a missing part and
// a refused one are handled alike.
CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return nullptr;
  return CurlText{text};
}

}  // namespace

std::expected<void, std::string> require_https(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed{curl_url()};
  if (!parsed) return std::unexpected(std::string{"out of memory while reading a URL"});
  // The same parser as the transfer's, so what is checked here is what curl would connect to.
  const std::string text{url};
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(fmt::format("not a valid absolute URL: \"{}\"", text));
  }
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  // strcasecmp also accepts "HTTPS".
  if (!scheme || strcasecmp(scheme.get(), "https") != 0) {
    return std::unexpected(fmt::format("refusing a URL that is not https: \"{}\"", text));
  }
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || *host.get() == '\0') {
    return std::unexpected(fmt::format("the URL names no host: \"{}\"", text));
  }
  return {};
}

}  // namespace halvern::platform::update
