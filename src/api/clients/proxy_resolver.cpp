/*
 * Looks up the proxy for a URL in the desktop settings through GIO's GProxyResolver and caches the
 * answer per origin for 30 seconds. It returns nothing when one of curl's proxy environment
 * variables is set, so curl applies that variable instead.
 */
#include "api/clients/proxy_resolver.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace halvern::api::http {
namespace {

bool curl_environment_has_proxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // A variable that is set but empty counts as unset.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// "https://host:port" of a URL: the settings are looked up per origin, and briefly remembered so
// that a request does not pay for the lookup every time.
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

struct Cached {
  std::optional<std::string> proxy;
  std::chrono::steady_clock::time_point until;
};

}  // namespace

std::optional<std::string> desktop_proxy_for(const std::string& url) {
  if (curl_environment_has_proxy()) return std::nullopt;

  static std::mutex mutex;
  static std::unordered_map<std::string, Cached> cache;
  const auto origin = origin_of(url);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    // A cached answer, including the nullopt that means direct, is reused until it expires.
    if (auto it = cache.find(origin); it != cache.end() && it->second.until > now) return it->second.proxy;
  }

  std::optional<std::string> proxy;
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // not owned
  GError* error = nullptr;
  // The lookup runs outside the cache lock, so a slow lookup does not hold up requests for other
  // origins.
  gchar** proxies = resolver ? g_proxy_resolver_lookup(resolver, origin.c_str(), nullptr, &error) : nullptr;
  if (proxies != nullptr) {
    if (proxies[0] != nullptr && g_strcmp0(proxies[0], "direct://") != 0) proxy = std::string(proxies[0]);
    g_strfreev(proxies);
  }
  if (error != nullptr) g_error_free(error);

  std::lock_guard lock(mutex);
  // A failed lookup is also cached as nullopt for 30 seconds.
  cache[origin] = Cached{proxy, now + std::chrono::seconds(30)};
  return proxy;
}

}  // namespace halvern::api::http
