/*
 * Decides from each attempt's outcome whether to send again and how long to wait; wait_for scales
 * min_interval by base to the retry count, caps it at max_interval and multiplies by a jitter
 * factor.
 */
#include "api/middlewares/retry_middleware.hpp"

#include "runtime/sleep.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace halvern::api {
namespace {

double jitter_factor() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  double u = uniform(engine);
  // A draw of 1.0 is pulled just below 1 so the factor stays in [0, 1).
  return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

}  // namespace

std::chrono::nanoseconds RetryPolicy::wait_for(std::uint32_t retries, double u) const {
  using std::chrono::nanoseconds;
  const double scale = std::pow(static_cast<double>(base), static_cast<double>(retries));
  const double interval_ns =
      std::min(static_cast<double>(min_interval.count()) * scale, static_cast<double>(max_interval.count()));
  // With the defaults, retries 2 and u 0.5: scale 4, interval 4 s, wait 2 s; at retries 11 the
  // 2048 s interval is capped to 1800 s.
  const double wait_ns = std::min(interval_ns * u, static_cast<double>(max_interval.count()));
  return nanoseconds(static_cast<std::int64_t>(wait_ns));
}

bool is_transient(const http::Outcome& outcome) {
  if (outcome) {
    const long status = outcome->status();
    return (status >= 500 && status <= 599) || status == 408 || status == 429;
  }
  switch (outcome.error().kind) {
    case http::HttpError::Kind::Connect:
    case http::HttpError::Kind::Timeout:
    case http::HttpError::Kind::Interrupted:
      return true;
    default:
      return false;
  }
}

boost::asio::awaitable<http::Outcome> RetryMiddleware::handle(http::HttpRequest request, Next next) {
  for (std::uint32_t retries = 0;; ++retries) {
    // Each attempt gets a fresh copy because the chain consumes the request it is given.
    http::HttpRequest attempt = request;
    auto outcome = co_await next.run(std::move(attempt));
    // With max_retries 3 this allows up to 4 sends; the last transient outcome is returned as it
    // is.
    if (!is_transient(outcome) || retries >= policy_.max_retries) co_return outcome;
    const auto wait = policy_.wait_for(retries, jitter_factor());
    {
      // The answer of a failed attempt is let go before the wait, closing its exchange.
      auto discarded = std::move(outcome);
    }
    co_await runtime::sleep_for(wait);
  }
}

}  // namespace halvern::api
