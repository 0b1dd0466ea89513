#include "api/clients/redirect_walk.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::api::http {

namespace asio = boost::asio;

std::optional<std::string> origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  std::optional<std::string> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string text = fmt::format("{}://{}:{}", scheme, host, port);
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      origin = std::move(text);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers that hold the program's credentials: they go to the origin the request was made for and
// to no other, whatever a redirect says.
bool is_credential(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "x-crypto-token");
}

// `location` read against the URL of the answer that carried it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::optional<std::string> target;
  char* text = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    target = text;
  }
  curl_free(text);
  curl_url_cleanup(handle);
  return target;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError redirect_error(const std::string& url, std::string_view why) {
  return HttpError{HttpError::Kind::Redirect, fmt::format("error following redirect for url ({}): {}", url, why)};
}

constexpr int kMaxRedirects = 10;

}  // namespace

asio::awaitable<Outcome> walk_redirects(HttpRequest request, std::chrono::milliseconds time_limit,
                                        Exchange exchange) {
  const auto vendor_origin = origin_of(request.url);
  std::vector<std::pair<std::string, std::string>> credentials;
  std::erase_if(request.headers, [&](const auto& header) {
    if (!is_credential(header.first)) return false;
    credentials.push_back(header);
    return true;
  });
  // The tokens travel in headers: a redirect never downgrades an https request to plain http.
  const bool https_only = !request.url.starts_with("http://");
  const auto deadline = std::chrono::steady_clock::now() + time_limit;

  for (int redirects = 0;; ++redirects) {
    HttpRequest hop = request;
    if (vendor_origin && origin_of(hop.url) == vendor_origin) {
      hop.headers.insert(hop.headers.end(), credentials.begin(), credentials.end());
    }
    // One limit for the whole chain of hops, as for a single exchange.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto outcome = co_await exchange(std::move(hop), std::max(left, std::chrono::milliseconds(1)));
    if (!outcome || !is_followed_redirect(outcome->status())) co_return outcome;
    const auto location = outcome->header("location");
    if (!location) co_return outcome;

    const std::string from = outcome->url();
    // The redirect's own body is read to its end, so that its connection can serve again.
    if (auto drained = co_await outcome->bytes(); !drained) {
      co_return std::unexpected(HttpError{HttpError::Kind::Interrupted, drained.error().message});
    }
    if (redirects == kMaxRedirects) co_return std::unexpected(redirect_error(from, "too many redirects"));
    auto target = resolve_location(from, *location);
    if (!target) co_return std::unexpected(redirect_error(from, "the location is not a URL"));
    if (!target->starts_with("https://") && (https_only || !target->starts_with("http://"))) {
      co_return std::unexpected(redirect_error(from, "the location's scheme is refused"));
    }
    const long status = outcome->status();
    const bool to_get =
        (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& header) {
        return iequals(header.first, "content-type") || iequals(header.first, "content-length");
      });
    }
    // A body holds a password or a refresh token: unlike the token headers it cannot be left
    // behind, so the redirect itself is refused.
    if (!request.body.empty() && (!vendor_origin || origin_of(*target) != vendor_origin)) {
      co_return std::unexpected(redirect_error(from, "a request body is not sent to another origin"));
    }
    request.url = std::move(*target);
  }
}

}  // namespace halvern::api::http
