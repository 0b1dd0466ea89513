/*
 * Sends the signed-in user's two requests: get_me goes through the shared get_and_read path over
 * the token-only client, while change_password builds its own PUT with a JSON body and sends it
 * over the client that also carries the crypto token, checking only the status.
 */
#include "api/clients/user.hpp"

#include <nlohmann/json.hpp>

namespace halvern::api {
namespace {

// The body is written strictly: a password that is not valid UTF-8 cannot become JSON text.
std::expected<std::string, std::string> write_password_body(const std::string& password) {
  // nlohmann's dump throws on invalid UTF-8 with its default strict handler; that throw becomes
  // the returned error text.
  try {
    nlohmann::ordered_json body;
    body["password"] = password;
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<AppUserDto, ApiError>> UserApiClient::get_me() const {
  std::string operation = "UserApiClient::get_me";
  std::string url = base_url + "/app/user/me";
  auto result = co_await get_and_read<AppUserDto>(*client, std::move(operation), std::move(url), false, [](std::string text) { return read_app_user_dto(text); });
  co_return result;
}

boost::asio::awaitable<std::expected<void, ApiError>> UserApiClient::change_password(std::string new_password) const {
  const std::string url = base_url + "/app/user/pass-change";
  spdlog::info("(UserApiClient::change_password) PUT {}", url);
  auto body = write_password_body(new_password);
  // A body that cannot be written fails before anything is sent.
  if (!body) co_return std::unexpected(ApiError::serialization(body.error()));
  http::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = std::move(*body);
  request.set_header("Content-Type", "application/json");
  auto outcome = co_await crypto_client->send(std::move(request));
  if (!outcome) co_return std::unexpected(ApiError::middleware(outcome.error().message));
  // Any status below 400, a 3xx included, counts as success.
  if (auto status = http::check_status(*outcome); !status) {
    co_return std::unexpected(ApiError::request(status.error().message));
  }
  spdlog::info("(UserApiClient::change_password) success");
  co_return std::expected<void, ApiError>{};
}

}  // namespace halvern::api
