/*
 * Sends the authentication calls as JSON POSTs to paths under base_url. sign_in and refresh_token
 * share post_for_tokens, which sends the request, checks the status, reads the body and parses it
 * as TokensDto. sign_out only needs a success status. Every failure becomes an ApiError of kind
 * Request carrying the lower layer's message, and each step is logged under the calling
 * operation's name.
 */
#include "api/clients/auth.hpp"

#include "api/clients/response_reading.hpp"

#include <spdlog/spdlog.h>

namespace halvern::api {
namespace {

// Sets only the method, URL, body and JSON content type. No token header is added, in keeping with
// the plain client these requests use.
http::HttpRequest json_post(std::string url, std::string body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.set_header("Content-Type", "application/json");
  return request;
}

}  // namespace

boost::asio::awaitable<std::expected<TokensDto, ApiError>> AuthApiClient::post_for_tokens(
    std::string operation, std::string path, std::string body, bool long_exchange) const {
  const std::string url = base_url + path;
  spdlog::info("({}) POST {}", operation, url);
  http::HttpRequest request = json_post(url, std::move(body));
  request.long_exchange = long_exchange;
  auto outcome = co_await client->send(std::move(request));
  if (!outcome) co_return std::unexpected(ApiError::request(outcome.error().message));
  http::HttpResponse response = std::move(*outcome);
  // A non-success status returns here before any of the body is read.
  if (auto status = http::check_status(response); !status) {
    co_return std::unexpected(ApiError::request(status.error().message));
  }
  auto text = co_await http::read_body(response);
  if (!text) {
    spdlog::error("({}) POST {}: {}", operation, url, text.error().message);
    co_return std::unexpected(ApiError::request(text.error().message));
  }
  // When the body does not parse as tokens, the error text comes from decode_error on the response
  // rather than from the parse failure. Both the log line and the returned ApiError therefore
  // describe the response.
  auto tokens = read_tokens_dto(*text);
  if (!tokens) {
    const auto error = http::decode_error(response);
    spdlog::error("({}) POST {}: {}", operation, url, error.message);
    co_return std::unexpected(ApiError::request(error.message));
  }
  spdlog::info("({}) POST {}: success", operation, url);
  co_return std::move(*tokens);
}

boost::asio::awaitable<std::expected<TokensDto, ApiError>> AuthApiClient::sign_in(SignInDto dto) const {
  std::string operation = "AuthApiClient::sign_in";
  std::string path = "/app/auth/sign-in";
  std::string body = to_json_text(dto);
  // Sign-in always passes false, so it gets the usual exchange limit.
  auto result = co_await post_for_tokens(std::move(operation), std::move(path), std::move(body), false);
  co_return result;
}

boost::asio::awaitable<std::expected<TokensDto, ApiError>> AuthApiClient::refresh_token(
    std::string refresh_token, ExchangeLimit limit) const {
  std::string operation = "AuthApiClient::refresh_token";
  std::string path = "/app/auth/refresh-token";
  std::string body = to_json_text(RefreshTokenDto{std::move(refresh_token)});
  // The background refresh waits long for the vendor: see TimeLimits::long_exchange.
  auto result = co_await post_for_tokens(std::move(operation), std::move(path), std::move(body),
                                         limit == ExchangeLimit::Long);
  co_return result;
}

boost::asio::awaitable<std::expected<void, ApiError>> AuthApiClient::sign_out(std::string refresh_token) const {
  const std::string url = base_url + "/app/auth/logout";
  spdlog::info("(AuthApiClient::sign_out) POST {}", url);
  http::HttpRequest request = json_post(url, to_json_text(RefreshTokenDto{std::move(refresh_token)}));
  auto outcome = co_await client->send(std::move(request));
  if (!outcome) co_return std::unexpected(ApiError::request(outcome.error().message));
  // Only the status matters here: the response body is never read, and success carries no value.
  if (auto status = http::check_status(*outcome); !status) {
    spdlog::error("(AuthApiClient::sign_out) POST {}: {}", url, status.error().message);
    co_return std::unexpected(ApiError::request(status.error().message));
  }
  spdlog::info("(AuthApiClient::sign_out) POST {}: success", url);
  co_return std::expected<void, ApiError>{};
}

}  // namespace halvern::api
