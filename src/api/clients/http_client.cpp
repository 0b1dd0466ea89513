/*
 * Sends HTTP requests through libcurl on one background engine thread and hands the results back
 * to Asio coroutines. HttpClient::exchange wraps a curl easy handle in a shared Transfer and
 * installs header, body and pre-request callbacks that fill that Transfer under its mutex. It then
 * submits the Transfer and suspends until the answer's head arrives or the exchange ends.
 * HttpEngine::run drains a queue of add and cancel orders, drives the multi handle and calls
 * finish, which records the result and fires the one-shot callbacks outside the lock. HttpResponse
 * keeps the Transfer alive so that bytes() can await the rest of the body, and send runs exchange
 * once per hop of walk_redirects.
 */
#include "api/clients/http_client.hpp"

#include "api/clients/http_engine.hpp"
#include "api/clients/proxy_resolver.hpp"
#include "api/clients/redirect_walk.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace halvern::api::http {

namespace asio = boost::asio;

// ---- request helpers --------------------------------------------------------------------------

namespace {

// Compares byte by byte, ignoring ASCII case; the lengths must match first. The cast to unsigned
// char keeps std::tolower away from negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs from the front, and also CR and LF from the back. A raw header line
// "Name: v\r\n" becomes "Name: v", and a bare "\r\n" becomes empty, which on_header treats as the
// end of a head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string value) {
  // Every entry whose name matches in any case is removed before the new one is appended. Setting
  // "accept" after "Accept" and "ACCEPT" therefore leaves a single entry, at the end.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// Returns a pointer into `headers` for the first match, or nullptr. Any later change to `headers`,
// set_header included, can leave that pointer dangling.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// ---- TLS trust ----------------------------------------------------------------------------------

class TlsTrust {
 public:
  ~TlsTrust() {
    for (X509* cert : certs_) X509_free(cert);
  }
  // Reads PEM certificates until PEM_read_bio_X509 returns null, taking ownership of each one; the
  // destructor frees them. The load fails if the file cannot be opened or yields no certificate at
  // all.
  static std::expected<std::shared_ptr<TlsTrust>, std::string> load(const std::string& path) {
    auto trust = std::make_shared<TlsTrust>();
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return std::unexpected(fmt::format("cannot read the CA file {}", path));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) trust->certs_.push_back(cert);
    BIO_free(bio);
    if (trust->certs_.empty()) return std::unexpected(fmt::format("no certificate in the CA file {}", path));
    return trust;
  }
  // Adds the extra CAs beside the system trust store that curl has already loaded.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // The result of X509_STORE_add_cert is ignored and CURLE_OK is always returned, so a
    // certificate the store already holds does not stop the handshake.
    for (X509* cert : static_cast<TlsTrust*>(self)->certs_) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  }

 private:
  std::vector<X509*> certs_;
};

// ---- engine -------------------------------------------------------------------------------------

Transfer::~Transfer() {
  // This runs only once the engine's active_ map and every HttpResponse have dropped their
  // shared_ptr, so curl no longer holds the handle or the header list.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

HttpEngine& HttpEngine::instance() {
  // Lives as long as the process: requests may be in flight until the very end.
  static HttpEngine* engine = new HttpEngine();
  return *engine;
}

// curl_global_init has to precede curl_multi_init, and the thread starts last so that run() finds
// multi_ already set.
HttpEngine::HttpEngine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

// Queues an add order under the engine mutex. The wakeup cuts short curl_multi_poll so the order
// is picked up at once instead of after the poll's one-second wait.
void HttpEngine::submit(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(true, std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

// Queues a removal. run() acts on it only while the handle is still in active_, so cancelling a
// transfer that has already finished does nothing.
void HttpEngine::cancel(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(false, std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void HttpEngine::finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
  std::function<void()> head, done;
  {
    std::lock_guard lock(transfer->mutex);
    // libcurl is done with the handle: its error buffer is read here, on the thread that wrote it.
    std::string text = transfer->error_buffer;
    // If curl reports success but on_header never saw the blank line that ends a final head, the
    // result is rewritten as CURLE_PARTIAL_FILE. transport_error then reports it as Interrupted.
    if (code == CURLE_OK && !transfer->head_arrived) {
      // The stream ended in an orderly way before the head was complete: a broken transfer, not an
      // answer without a body.
      code = CURLE_PARTIAL_FILE;
      text = "the connection closed before the end of the answer's head";
    } else if (code == CURLE_ABORTED_BY_CALLBACK && transfer->sends > 1) {
      code = CURLE_GOT_NOTHING;
      text = "the connection closed before any answer";
    }
    transfer->done = true;
    transfer->result = code;
    if (code != CURLE_OK) transfer->error_text = std::move(text);
    // Both callbacks are taken out under the lock, so each fires at most once. They run only after
    // the lock is released because they post Asio handlers. on_head fires here as well, so a
    // coroutine waiting for a head that never came still wakes.
    head = std::exchange(transfer->on_head, nullptr);
    done = std::exchange(transfer->on_done, nullptr);
  }
  if (head) head();
  if (done) done();
}

// Runs for the whole life of the process. Each pass swaps the queue out under the mutex, so submit
// and cancel never wait on curl work.
void HttpEngine::run() {
  for (;;) {
    std::deque<std::pair<bool, std::shared_ptr<Transfer>>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(queue_);
    }
    for (auto& [add, transfer] : pending) {
      if (add) {
        // If the multi handle refuses the easy handle, finish still runs so that the waiting
        // coroutine wakes with CURLE_FAILED_INIT.
        if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          finish(transfer, CURLE_FAILED_INIT);
        } else {
          // active_ holds a shared_ptr for as long as curl owns the handle, because the callbacks
          // receive only the raw Transfer pointer.
          active_[transfer->easy] = transfer;
        }
      } else if (auto it = active_.find(transfer->easy); it != active_.end()) {
        // On a cancel the handle is removed before finish, so curl stops calling back into the
        // Transfer.
        curl_multi_remove_handle(multi_, transfer->easy);
        active_.erase(it);
        finish(transfer, CURLE_ABORTED_BY_CALLBACK);
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      // The shared_ptr is moved out before the map entry is erased, which keeps the Transfer alive
      // until finish has returned.
      auto transfer = std::move(it->second);
      const CURLcode code = msg->data.result;
      active_.erase(it);
      curl_multi_remove_handle(multi_, transfer->easy);
      finish(transfer, code);
    }
    // Waits for socket activity, for a wakeup from submit or cancel, or for at most 1000 ms.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

// ---- curl callbacks -----------------------------------------------------------------------------

namespace {

// curl calls this once for each header line of each answer it receives, from the status line
// through the blank line that closes the head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  std::function<void()> fire;
  {
    std::lock_guard lock(transfer->mutex);
    // A new status line starts a new answer, so the headers of an earlier interim answer are
    // discarded.
    if (line.starts_with("HTTP/")) {
      transfer->headers.clear();
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
      // A 1xx head is skipped. For 100 followed by 200, the status becomes 200 and on_head fires
      // only then. Only the first final head counts.
      const bool interim = code >= 100 && code < 200;
      if (!interim && !transfer->head_arrived) {
        transfer->head_arrived = true;
        transfer->status = code;
        fire = std::exchange(transfer->on_head, nullptr);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && !transfer->head_arrived) {
      auto name = trim(line.substr(0, colon));
      transfer->headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
  }
  if (fire) fire();
  // Returning the full length tells curl that every byte was taken; any other value would make
  // curl abort the transfer.
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::function<void()> fire;
  {
    std::lock_guard lock(transfer->mutex);
    // If body bytes arrive before a closing blank line was seen, the head is marked as arrived
    // here, using curl's current status, so the waiter is released anyway.
    if (!transfer->head_arrived) {
      transfer->head_arrived = true;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
      fire = std::exchange(transfer->on_head, nullptr);
    }
    // The whole body is kept in memory until bytes() moves it out.
    transfer->body.append(data, length);
  }
  if (fire) fire();
  return length;
}

// libcurl sends a request again on a new connection when a reused one dies before any answer.
// That send would not be one of the retry policy's counted attempts: it is refused, and the
// attempt fails as a reset connection.
int on_prereq(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  // The count covers every send on this handle: the first one passes and any later one aborts.
  // finish reads the count to name the failure.
  return ++transfer->sends == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

HttpError transport_error(CURLcode code, const std::string& detail, const std::string& url) {
  // Prefers curl's error-buffer text; when that is empty, it falls back to curl's generic text for
  // the code.
  const std::string why = !detail.empty() ? detail : curl_easy_strerror(code);
  HttpError error;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
      error.kind = HttpError::Kind::Builder;
      error.message = fmt::format("builder error for url ({}): {}", url, why);
      return error;
    // For example, CURLE_COULDNT_RESOLVE_HOST gives Kind::Connect and the message "error sending
    // request for url (U): connect error: " followed by the reason.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      error.kind = HttpError::Kind::Connect;
      error.message = fmt::format("error sending request for url ({}): connect error: {}", url, why);
      return error;
    // Unlike the other branches, the timeout message drops the detail text.
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = HttpError::Kind::Timeout;
      error.message = fmt::format("error sending request for url ({}): operation timed out", url);
      return error;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_ABORTED_BY_CALLBACK:
      error.kind = HttpError::Kind::Interrupted;
      error.message = fmt::format("error sending request for url ({}): connection closed: {}", url, why);
      return error;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = HttpError::Kind::Redirect;
      error.message = fmt::format("error following redirect for url ({}): {}", url, why);
      return error;
    default:
      error.kind = HttpError::Kind::Other;
      error.message = fmt::format("error sending request for url ({}): {}", url, why);
      return error;
  }
}

template <typename Token>
auto async_wait_head(std::shared_ptr<Transfer> transfer, Token&& token) {
  // Wraps the wait for the head as an Asio asynchronous operation with no result.
  return asio::async_initiate<Token, void()>(
      [transfer](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        // The handler may be move-only, so it goes into a shared holder that std::function can
        // copy. asio::post later runs it on the handler's own executor.
        auto holder = std::make_shared<Handler>(std::move(handler));
        {
          std::lock_guard lock(transfer->mutex);
          // on_head is installed before the transfer is submitted, so the engine can never reach
          // the head before anyone is waiting.
          transfer->on_head = [holder] { asio::post(std::move(*holder)); };
        }
        HttpEngine::instance().submit(transfer);
      },
      token);
}

template <typename Token>
auto async_wait_done(std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [transfer](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto holder = std::make_shared<Handler>(std::move(handler));
        bool already = false;
        {
          std::lock_guard lock(transfer->mutex);
          // The done check and the installation of on_done happen under one lock, so finish cannot
          // slip in between and leave the handler unfired. When the transfer is already done, the
          // handler is posted at once.
          already = transfer->done;
          if (!already) transfer->on_done = [holder] { asio::post(std::move(*holder)); };
        }
        if (already) asio::post(std::move(*holder));
      },
      token);
}

std::string header_line(const std::string& name, const std::string& value) {
  // curl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
  return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

// ---- response -----------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer, long status, std::string url)
    : transfer_(std::move(transfer)), status_(status), url_(std::move(url)) {}

HttpResponse::~HttpResponse() {
  // A moved-from response holds no transfer and has nothing to cancel.
  if (!transfer_) return;
  bool done = false;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->done;
  }
  // Cancels only an unfinished exchange. If it finishes between this check and the engine's turn,
  // the cancel finds nothing in active_ and is ignored.
  if (!done) HttpEngine::instance().cancel(std::move(transfer_));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Reads under the transfer mutex because the engine thread may still be writing the Transfer.
  std::lock_guard lock(transfer_->mutex);
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::bytes() {
  // Waits until finish has run, whether the exchange succeeded or failed.
  co_await async_wait_done(transfer_, asio::use_awaitable);
  CURLcode result;
  std::string body;
  std::string detail;
  {
    std::lock_guard lock(transfer_->mutex);
    result = transfer_->result;
    body = std::move(transfer_->body);
    detail = transfer_->error_text;
  }
  // Any failure after the head becomes Kind::Body, even a timeout; the message carries finish's
  // error text, or curl's generic text when that is empty.
  if (result != CURLE_OK) {
    HttpError error;
    error.kind = HttpError::Kind::Body;
    error.message = fmt::format("error reading a body from connection for url ({}): {}", url_,
                                detail.empty() ? curl_easy_strerror(result) : detail);
    co_return std::unexpected(std::move(error));
  }
  co_return body;
}

// ---- client -------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<TlsTrust> trust)
    : options_(std::move(options)), trust_(std::move(trust)) {}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  std::shared_ptr<TlsTrust> trust;
  // An empty extra_ca_file means no TlsTrust, so only the system trust store is used.
  if (!options.extra_ca_file.empty()) {
    auto loaded = TlsTrust::load(options.extra_ca_file);
    if (!loaded) return std::unexpected(loaded.error());
    trust = std::move(*loaded);
  }
  // Called for its side effect: curl_global_init runs and the engine thread starts now, before the
  // first request.
  HttpEngine::instance();
  return std::make_shared<HttpClient>(std::move(options), std::move(trust));
}

asio::awaitable<Outcome> HttpClient::send(HttpRequest request) {
  // With the default limits, a long_exchange request gets 120 s and any other request 30 s. The
  // deadline covers the whole chain of redirects.
  const auto limit = request.long_exchange ? options_.limits.long_exchange : options_.limits.exchange;
  // The lambda captures this, so the client must outlive the coroutine.
  co_return co_await walk_redirects(std::move(request), limit, [this](HttpRequest hop, std::chrono::milliseconds left) {
    return exchange(std::move(hop), left);
  });
}

asio::awaitable<Outcome> HttpClient::exchange(HttpRequest request, std::chrono::milliseconds time_limit) {
  auto transfer = std::make_shared<Transfer>();
  transfer->easy = curl_easy_init();
  transfer->url = request.url;
  if (transfer->easy == nullptr) {
    co_return std::unexpected(transport_error(CURLE_FAILED_INIT, {}, request.url));
  }
  CURL* easy = transfer->easy;
  // The body is kept in the Transfer because CURLOPT_POSTFIELDS stores only a pointer, so the
  // bytes must live as long as the handle.
  transfer->request_body = std::move(request.body);

  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  // Stops curl from using signals for its timeouts, since it runs on a thread of its own.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Automatic redirects are switched off because walk_redirects follows them itself and decides
  // which headers and bodies may go along.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Asks for HTTP/2 over TLS only; plain http stays on HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A pooled connection that has been idle for more than 90 seconds is not reused.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  // Keeps the proxy's CONNECT answer out of on_header, so only the server's own heads are parsed.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.limits.connect.count()));
  // With the default limits, a bulk download fails after staying under 1024 bytes per second for
  // 30 s, and it has no limit on its total time. Every other request gets the chain's remaining
  // time as its total limit.
  if (request.bulk_download) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.limits.stall_bytes_per_second));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.limits.stall_time.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  }
  if (options_.fresh_connection_per_request) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (trust_) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsTrust::on_ssl_ctx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust_.get());
  }
  // The proxy is set only when the desktop settings name one; otherwise curl goes direct or uses
  // its environment variables.
  if (auto proxy = desktop_proxy_for(transfer->url)) curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());

  curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "accept")) continue;
    list = curl_slist_append(list, header_line(name, value).c_str());
  }
  // A bare "Expect:" stops curl from adding "Expect: 100-continue" to requests that carry a body.
  list = curl_slist_append(list, "Expect:");
  // curl uses the list without copying it, so the Transfer keeps it and frees it after the handle.
  transfer->header_list = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Any verb other than GET or POST goes through CURLOPT_CUSTOMREQUEST while CURLOPT_POST
    // supplies the body. A PUT, for example, is sent with its body and the PUT verb.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size is given explicitly, so a body containing zero bytes is sent whole.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
  }

  // Resumes when the final head arrives or when finish reports a failure.
  co_await async_wait_head(transfer, asio::use_awaitable);

  long status = 0;
  bool arrived = false;
  CURLcode result = CURLE_OK;
  std::string detail;
  {
    std::lock_guard lock(transfer->mutex);
    arrived = transfer->head_arrived;
    status = transfer->status;
    result = transfer->result;
    // Set by finish() once the exchange has ended; while it runs, the text is not there to read.
    if (!arrived) detail = transfer->error_text;
  }
  // Without a head, result holds finish's code, and error_text is safe to read because finish has
  // already run.
  if (!arrived) co_return std::unexpected(transport_error(result, detail, transfer->url));
  std::string url = transfer->url;
  // The response takes over the Transfer, so the body keeps arriving after this coroutine returns.
  co_return HttpResponse(std::move(transfer), status, std::move(url));
}

}  // namespace halvern::api::http
