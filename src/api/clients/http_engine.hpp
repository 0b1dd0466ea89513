#pragma once
// The engine: one thread that drives a curl multi handle. Requests are handed over through a queue
// and curl_multi_wakeup; when an answer's head (or the end of the exchange) arrives, the awaiting
// coroutine is resumed on its own executor. Internal to the HTTP client.
#include <curl/curl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvern::api::http {

struct Transfer {
  ~Transfer();

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string url;
  // Written by libcurl on the engine thread while the exchange runs; read there only, by finish().
  char error_buffer[CURL_ERROR_SIZE] = {};
  int sends = 0;  // requests libcurl began on this handle (engine thread only)

  std::mutex mutex;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the current answer
  std::string body;
  bool head_arrived = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_text;  // the failure's description, copied from error_buffer by finish()
  std::function<void()> on_head;  // one shot, called without the mutex
  std::function<void()> on_done;  // one shot, called without the mutex
};

class HttpEngine {
 public:
  static HttpEngine& instance();

  void submit(std::shared_ptr<Transfer> transfer);
  void cancel(std::shared_ptr<Transfer> transfer);

 private:
  HttpEngine();
  void run();
  void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::pair<bool, std::shared_ptr<Transfer>>> queue_;  // (add?, transfer)
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace halvern::api::http
