#pragma once
// Keeps the session alive: a stored session that has expired (or whose expiry cannot be read) is
// deleted and the tokens in memory cleared; a valid one is exchanged at the vendor for new tokens.
#include "api/clients/api_client.hpp"
#include "db/db_client.hpp"
#include "shell/state_registry.hpp"
#include "state/app_auth_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace halvern::routines {

inline constexpr std::chrono::seconds kTokenRefreshPeriod{480};

// How long a pass waits for the vendor's answer. The pass at start holds the window unpainted, so
// it waits no longer than a sign-in may; the later passes run unseen and wait long, since a vendor
// may answer late after having rotated the token already.
enum class RefreshWait { AtStart, InBackground };

// One pass on the given objects.
boost::asio::awaitable<void> refresh_session(const db::DbClient& db, const api::ApiClient& api,
                                             const state::AppAuthState& auth_state,
                                             RefreshWait wait = RefreshWait::InBackground);

// One pass on the application's shared objects, looked up anew each time.
boost::asio::awaitable<void> token_refresh_routine(const shell::StateRegistry& app,
                                                   RefreshWait wait = RefreshWait::InBackground);

// Forever: sleep the period, then run a pass. Passes never overlap and no outcome ends the loop.
boost::asio::awaitable<void> token_refresh_periodic(std::shared_ptr<const shell::StateRegistry> app,
                                                    std::chrono::steady_clock::duration period = kTokenRefreshPeriod);

}  // namespace halvern::routines
