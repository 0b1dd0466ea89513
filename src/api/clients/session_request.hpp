#pragma once
// The steps shared by the requests that need a session: log the GET line, send through the
// middleware client, check the status, read the body, log the outcome.
#include "api/api_error.hpp"
#include "api/clients/http_client.hpp"
#include "api/clients/response_reading.hpp"
#include "api/middlewares/middleware.hpp"
#include "api/middlewares/retry_middleware.hpp"
#include "state/app_auth_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include <expected>
#include <memory>
#include <string>

namespace halvern::api {

// The two middleware clients of a session sub-client, each on its own HTTP client.
struct SessionClients {
  std::shared_ptr<MiddlewareClient> client;         // retry, bearer token
  std::shared_ptr<MiddlewareClient> crypto_client;  // retry, bearer token, crypto token
};

std::expected<SessionClients, std::string> make_session_clients(std::shared_ptr<state::TokenLock> access,
                                                                std::shared_ptr<state::TokenLock> crypto,
                                                                const http::HttpClientOptions& http_options,
                                                                const RetryPolicy& retry);

// `decode` turns the body text into the result or fails with the reader's message; every one of
// these operations needs a body, so an empty one fails before it is decoded.
template <typename T, typename Decode>
boost::asio::awaitable<std::expected<T, ApiError>> get_and_read(const MiddlewareClient& client,
                                                                std::string operation, std::string url,
                                                                bool bulk_download, Decode decode) {
  spdlog::info("({}) GET {}", operation, url);
  http::HttpRequest request;
  request.url = url;
  request.bulk_download = bulk_download;
  auto outcome = co_await client.send(std::move(request));
  if (!outcome) co_return std::unexpected(ApiError::middleware(outcome.error().message));
  http::HttpResponse response = std::move(*outcome);
  if (auto status = http::check_status(response); !status) {
    co_return std::unexpected(ApiError::request(status.error().message));
  }
  auto text = co_await http::read_body(response);
  if (!text) {
    spdlog::error("({}) {}: {}", operation, url, text.error().message);
    co_return std::unexpected(ApiError::request(text.error().message));
  }
  auto value = decode(std::move(*text));
  if (!value) {
    const auto error = http::decode_error(response);
    spdlog::error("({}) {}: {}", operation, url, error.message);
    co_return std::unexpected(ApiError::request(error.message));
  }
  spdlog::info("({}) success", operation);
  co_return std::move(*value);
}

}  // namespace halvern::api
