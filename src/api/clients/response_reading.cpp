/*
 * Turns a vendor answer into checked results: check_status rejects 4xx and 5xx answers with a
 * message naming the status, its reason phrase and the URL, and read_body collects the body and
 * rejects an empty one. decode_error gives the message a caller reports when its own decoding
 * fails. get_and_read calls check_status before read_body.
 */
#include "api/clients/response_reading.hpp"

#include <fmt/format.h>

namespace halvern::api::http {
namespace {

// Codes outside this list, such as 418, give the placeholder text rather than failing.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

HttpError empty_body_error(const HttpResponse& response) {
  HttpError error;
  error.kind = HttpError::Kind::Decode;
  error.message = fmt::format("error decoding response body for url ({}): the body is empty", response.url());
  return error;
}

}  // namespace

std::expected<void, HttpError> check_status(const HttpResponse& response) {
  const long status = response.status();
  // Anything outside 400–599 passes, including 1xx and 3xx; 503 gives "HTTP status server error
  // (503 Service Unavailable) for url (...)".
  if (status < 400 || status > 599) return {};
  HttpError error;
  error.kind = HttpError::Kind::Status;
  error.message = fmt::format("HTTP status {} error ({} {}) for url ({})", status < 500 ? "client" : "server",
                              status, reason_phrase(status), response.url());
  return std::unexpected(std::move(error));
}

HttpError decode_error(const HttpResponse& response) {
  HttpError error;
  error.kind = HttpError::Kind::Decode;
  error.message = fmt::format("error decoding response body for url ({})", response.url());
  return error;
}

boost::asio::awaitable<std::expected<std::string, HttpError>> read_body(HttpResponse& response) {
  auto body = co_await response.bytes();
  // A read that fails keeps its own error; only a complete but empty body is turned into a Decode
  // error.
  if (body && body->empty()) body = std::unexpected(empty_body_error(response));
  co_return body;
}

}  // namespace halvern::api::http
