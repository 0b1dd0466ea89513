#pragma once
// Ends installations whose lifetime has run out: each expired certificate is removed from the
// store by its thumbprint, then its row deleted (also when the removal failed).
#include "db/db_client.hpp"
#include "shell/state_registry.hpp"
#include "stores/stores_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace halvern::routines {

inline constexpr std::chrono::seconds kCertCleanupPeriod{600};

boost::asio::awaitable<void> cleanup_expired_certs(const db::DbClient& db, const stores::StoresClient& stores);

boost::asio::awaitable<void> cert_cleanup_routine(const shell::StateRegistry& app);

// Forever: sleep the period, then run a pass. Passes never overlap and no outcome ends the loop.
boost::asio::awaitable<void> cert_cleanup_periodic(std::shared_ptr<const shell::StateRegistry> app,
                                                   std::chrono::steady_clock::duration period = kCertCleanupPeriod);

}  // namespace halvern::routines
