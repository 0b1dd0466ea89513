/*
 * Performs one HTTPS GET with libcurl's easy interface and collects the body in memory up to a
 * byte limit. curl_fetch sets up the handle and, when asked, hooks an extra CA into the TLS
 * context. It then runs the transfer and maps a size overrun, a curl error or a non-2xx status to
 * an error text. make_curl_fetcher wraps curl_fetch as a Fetcher that keeps its own options.
 */
#include "platform/update/curl_fetcher.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace halvern::platform::update {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;

// curl_global_init must run before any easy handle is made, and call_once makes that happen once
// even when fetches start on several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Sink {
  Bytes body;
  std::size_t max_bytes;
  bool too_large = false;
};

// Stops the transfer at the limit whether or not the answer announced its length.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The body never grows past max_bytes, so the subtraction cannot wrap. Returning 0 makes curl
  // abort the transfer with a write error.
  if (n > sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body.insert(sink->body.end(), reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + n);
  return n;
}

// Adds the extra CA to the store curl has already filled from the system bundle, so it is trusted
// beside the system's CAs instead of in place of them.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A failure here makes curl stop with CURLE_SSL_CACERT_BADFILE, which curl_fetch reports
  // together with the file's name.
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

std::expected<Bytes, std::string> curl_fetch(const std::string& url, const CurlFetcherOptions& options,
                                             std::size_t max_bytes) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  if (!easy) return std::unexpected(std::string{"could not start an HTTP transfer"});

  Sink sink{.body = {}, .max_bytes = max_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // This keeps libcurl from using signals for its timeouts, which a multi-threaded process needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (!options.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    // The pointer refers to the caller's options, which outlive the transfer because curl_fetch
    // finishes it before returning.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }

  const CURLcode result = curl_easy_perform(h);
  // This is checked before result, because the aborted write also makes curl fail with a generic
  // write error.
  if (sink.too_large) {
    return std::unexpected(fmt::format("GET {} failed: the answer is larger than {} bytes", url, max_bytes));
  }
  if (result != CURLE_OK) {
    // The error buffer holds curl's more specific text when it wrote one; otherwise the generic
    // text for the code is used.
    const char* reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    if (result == CURLE_SSL_CACERT_BADFILE && !options.extra_ca_file.empty()) {
      return std::unexpected(
          fmt::format("GET {} failed: {} (extra CA file \"{}\")", url, reason, options.extra_ca_file));
    }
    return std::unexpected(fmt::format("GET {} failed: {}", url, reason));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are followed, so this is the status of the last answer. Any status outside 200–299
  // is an error, even when a body arrived.
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("GET {} answered HTTP status {}", url, status));
  }
  return std::move(sink.body);
}

Fetcher make_curl_fetcher(CurlFetcherOptions options) {
  // The options are captured by value so that the extra CA path stays alive for every later call
  // of the Fetcher.
  return [options = std::move(options)](const std::string& url, std::size_t max_bytes) {
    return curl_fetch(url, options, max_bytes);
  };
}

}  // namespace halvern::platform::update
