#pragma once
// Repeats transient failures with exponential backoff and full jitter: at most 3 retries, waits of
// base × 2^n (capped at 1800 s) times a factor drawn from [0, 1). Retried: 5xx, 408, 429, time-outs,
// failed connections and connections reset, aborted or cut off before the answer. Writes no log.
#include "api/middlewares/middleware.hpp"

#include <chrono>

namespace halvern::api {

struct RetryPolicy {
  std::uint32_t max_retries = 3;
  std::chrono::nanoseconds min_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds max_interval = std::chrono::seconds(1800);
  std::uint32_t base = 2;

  // The wait before retry number `retries` + 1 for the jitter factor `u` in [0, 1).
  std::chrono::nanoseconds wait_for(std::uint32_t retries, double u) const;
};

// Whether an attempt's outcome is worth another attempt.
bool is_transient(const http::Outcome& outcome);

class RetryMiddleware final : public Middleware {
 public:
  explicit RetryMiddleware(RetryPolicy policy = {}) : policy_(policy) {}
  boost::asio::awaitable<http::Outcome> handle(http::HttpRequest request, Next next) override;

 private:
  RetryPolicy policy_;
};

}  // namespace halvern::api
