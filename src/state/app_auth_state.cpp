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

boost::asio::awaitable<void> write_token(std::shared_ptr<TokenLock> lock, std::optional<std::string> value) {
  auto guard = co_await lock->write();
  *guard = std::move(value);
}

}  // namespace halvern::state
