#pragma once
// What every command works with: the shared objects it is handed and the shape of its outcome
// (a value, or the error text the page is rejected with).
#include "api/clients/api_client.hpp"
#include "db/db_client.hpp"
#include "state/app_auth_state.hpp"
#include "stores/stores_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace halvern::commands {

template <typename T>
using Outcome = boost::asio::awaitable<std::expected<T, std::string>>;

using ApiClientRef = std::shared_ptr<api::ApiClient>;
using DbClientRef = std::shared_ptr<db::DbClient>;
using AuthStateRef = std::shared_ptr<state::AppAuthState>;
using StoresRef = std::shared_ptr<stores::StoresClient>;

using state::write_token;

}  // namespace halvern::commands
