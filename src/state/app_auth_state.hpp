#pragma once
// The in-memory session: the access token and the crypto token, each behind its own shared
// asynchronous read-write lock. The vendor API client's middlewares hold the same two locks.
//
// Writers (sign-in, sign-out, the refresh pass) take the access token's write lock first and the
// crypto token's second, one after the other, each only for its assignment, and never while they
// wait for the database, the vendor or a sleep.
#include "runtime/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace halvern::state {

using TokenLock = runtime::AsyncRwLock<std::optional<std::string>>;

inline constexpr const char* kSessionExpired = "SESSION_EXPIRED";

struct AppAuthState {
  std::shared_ptr<TokenLock> access_token = std::make_shared<TokenLock>();
  std::shared_ptr<TokenLock> crypto_token = std::make_shared<TokenLock>();
  // Counts the sign-ins and sign-outs that have put their tokens in place; changed only while the
  // access token's write lock is held, so a writer that checks it under that lock sees every one.
  std::shared_ptr<std::atomic<std::uint64_t>> session_changes = std::make_shared<std::atomic<std::uint64_t>>(0);

  static std::shared_ptr<AppAuthState> create() { return std::make_shared<AppAuthState>(); }

  // Succeeds when an access token is held (an empty text counts); else "SESSION_EXPIRED".
  boost::asio::awaitable<std::expected<void, std::string>> require_session() const;

  // Sign-in and sign-out: the two tokens of a new session, or none for both.
  boost::asio::awaitable<void> replace_session(std::optional<std::string> access,
                                               std::optional<std::string> crypto) const;

  // The mark a refresh pass takes before it reads the stored session.
  std::uint64_t session_mark() const { return session_changes->load(); }
  // The refresh pass: writes the renewed tokens (or none for both, for an expired session) only
  // while no sign-in or sign-out has put its own in place since `mark`; each token's check and
  // write happen under that token's write lock. false: the session changed, and what is held now
  // is the newer session's.
  boost::asio::awaitable<bool> renew_session(std::uint64_t mark, std::optional<std::string> access,
                                             std::optional<std::string> crypto) const;
};

// Writes one token under its own write lock and releases it before returning. Writers call it for
// the access token first and the crypto token second, so no task ever holds both write locks.
boost::asio::awaitable<void> write_token(std::shared_ptr<TokenLock> lock, std::optional<std::string> value);

}  // namespace halvern::state
