#include "commands/check_auth.hpp"

namespace halvern::commands {

boost::asio::awaitable<bool> check_auth_command(std::shared_ptr<state::AppAuthState> auth_state) {
  std::shared_ptr<state::TokenLock> access = auth_state->access_token;
  bool held = false;
  {
    auto guard = co_await access->read();
    held = guard->has_value();
  }
  // The answer is built only once the lock is released.
  co_return held;
}

}  // namespace halvern::commands
