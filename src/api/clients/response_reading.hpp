#pragma once
// The status check and the body reading that every vendor operation applies to its answer.
#include "api/clients/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace halvern::api::http {

// A status from 400 to 599 becomes an error naming the status and the URL.
std::expected<void, HttpError> check_status(const HttpResponse& response);

// A body that is not the expected record: a short description and the URL, not the reader's text.
HttpError decode_error(const HttpResponse& response);

// The whole body, for an operation that needs one. A body that breaks off fails with Kind::Body;
// an empty body fails like one that is not the expected record, whatever status came with it.
boost::asio::awaitable<std::expected<std::string, HttpError>> read_body(HttpResponse& response);

}  // namespace halvern::api::http
