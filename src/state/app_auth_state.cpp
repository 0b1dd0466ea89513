#include "state/app_auth_state.hpp"

namespace halvern::state {

boost::asio::awaitable<std::expected<void, std::string>> AppAuthState::require_session() const {
  bool held = false;
  {
    auto guard = co_await access_token->read();
    held = guard->has_value();
  }
  if (!held) co_return std::unexpected(std::string(kSessionExpired));
  co_return std::expected<void, std::string>{};
}

}  // namespace halvern::state
