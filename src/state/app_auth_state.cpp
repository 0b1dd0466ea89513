/*
 * Implements the session's token checks and writes as coroutines. Each coroutine holds one token
 * lock at a time, the access token's before the crypto token's, releasing each in an inner scope
 * before taking the next. This lets renew_session compare the change count with its mark under
 * each lock.
 */
#include "state/app_auth_state.hpp"

namespace halvern::state {

boost::asio::awaitable<std::expected<void, std::string>> AppAuthState::require_session() const {
  bool held = false;
  {
    // The read guard is released at the end of this scope, before the coroutine returns its
    // result.
    auto guard = co_await access_token->read();
    held = guard->has_value();
  }
  if (!held) co_return std::unexpected(std::string(kSessionExpired));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> AppAuthState::replace_session(std::optional<std::string> access,
                                                           std::optional<std::string> crypto) const {
  {
    auto guard = co_await access_token->write();
    // Counting the change under the access token's write lock makes any renew_session that took
    // its mark before this sign-in or sign-out fail its first check.
    session_changes->fetch_add(1);
    *guard = std::move(access);
  }
  auto guard = co_await crypto_token->write();
  *guard = std::move(crypto);
}

boost::asio::awaitable<bool> AppAuthState::renew_session(std::uint64_t mark, std::optional<std::string> access,
                                                         std::optional<std::string> crypto) const {
  {
    auto guard = co_await access_token->write();
    // A stale mark leaves both tokens as the newer session wrote them.
    if (session_changes->load() != mark) co_return false;
    *guard = std::move(access);
  }
  // A sign-out that came between the two writes has changed the mark already, and clears the
  // crypto token after us in any case.
  auto guard = co_await crypto_token->write();
  if (session_changes->load() != mark) co_return false;
  *guard = std::move(crypto);
  co_return true;
}

boost::asio::awaitable<void> write_token(std::shared_ptr<TokenLock> lock, std::optional<std::string> value) {
  auto guard = co_await lock->write();
  *guard = std::move(value);
}

}  // namespace halvern::state
