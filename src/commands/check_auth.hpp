#pragma once
#include "state/app_auth_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace halvern::commands {

// Whether the core holds a session: an access token is present (an empty text counts).
// Never fails and writes no log line.
boost::asio::awaitable<bool> check_auth_command(std::shared_ptr<state::AppAuthState> auth_state);

}  // namespace halvern::commands
