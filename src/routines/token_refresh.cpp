#include "routines/token_refresh.hpp"

#include "api/token_expiry.hpp"
#include "runtime/sleep.hpp"
#include "util/rfc3339.hpp"

#include <spdlog/spdlog.h>

namespace halvern::routines {
namespace {

// No margin: the session is valid only while now is strictly earlier than its expiry.
bool has_expired(const std::string& expires_at) {
  auto instant = util::parse_rfc3339(expires_at);
  if (!instant) return true;
  return std::chrono::system_clock::now() >= *instant;
}

}  // namespace

boost::asio::awaitable<void> refresh_session(const db::DbClient& db, const api::ApiClient& api,
                                             const state::AppAuthState& auth_state, RefreshWait wait) {
  // Taken before the read, so that a sign-in or sign-out landing anywhere after it, even between
  // the read and what the pass makes of it, marks the session read as stale, in memory as in the file.
  const auto mark = auth_state.session_mark();
  auto session = co_await db.auth_session_repo.get_session();
  if (!session) {
    spdlog::error("(token_refresh_routine) ERROR - {}", db::to_string(session.error()));
    co_return;
  }
  if (!*session) {
    spdlog::info("(token_refresh_routine) NO SESSION ACTIVE - NO REFRESH NECESSARY");
    co_return;
  }
  spdlog::info("(token_refresh_routine) SESSION FOUND");
  const std::string read_refresh_token = (*session)->refresh_token;

  if (has_expired((*session)->expires_at)) {
    spdlog::info("(token_refresh_routine) SESSION EXPIRED - DELETING");
    auto deleted = co_await db.auth_session_repo.delete_read_session(read_refresh_token);
    if (!deleted) {
      spdlog::error("(token_refresh_routine) ERROR ON DELETE EXPIRED SESSION - {}", db::to_string(deleted.error()));
    }
    // Dropped from memory also when the deletion failed, unless a newer session is held by now.
    if (!co_await auth_state.renew_session(mark, std::nullopt, std::nullopt)) {
      spdlog::info("(token_refresh_routine) SESSION CHANGED DURING REFRESH - NEWER SESSION KEPT");
    }
  } else {
    spdlog::info("(token_refresh_routine) SESSION NOT EXPIRED - REFRESHING");
    const auto limit = wait == RefreshWait::AtStart ? api::ExchangeLimit::Usual : api::ExchangeLimit::Long;
    auto tokens = co_await api.auth.refresh_token(std::move((*session)->refresh_token), limit);
    if (!tokens) {
      spdlog::error("(token_refresh_routine) ERROR ON REFRESH - {}", api::to_string(tokens.error()));
    } else {
      spdlog::info("(token_refresh_routine) REFRESH SUCCESSFUL - UPDATING TOKENS");
      // The row is stored first and only while it is still the one read, so a session that was
      // signed out meanwhile is not brought back, neither in the file nor in memory.
      bool still_current = true;
      auto expires_at = api::extract_token_expiry(tokens->refreshToken);
      if (!expires_at) {
        spdlog::error("(token_refresh_routine) ERROR EXTRACTING EXP FROM NEW REFRESH TOKEN - {}", expires_at.error());
      } else {
        auto stored = co_await db.auth_session_repo.replace_session(read_refresh_token,
                                                                    std::move(tokens->refreshToken), *expires_at);
        if (!stored) {
          spdlog::error("(token_refresh_routine) ERROR PERSISTING NEW REFRESH TOKEN - {}",
                        db::to_string(stored.error()));
        } else {
          still_current = *stored;
        }
      }
      if (still_current) {
        still_current = co_await auth_state.renew_session(mark, std::move(tokens->accessToken),
                                                          std::move(tokens->cryptoToken));
      }
      if (!still_current) {
        spdlog::info("(token_refresh_routine) SESSION CHANGED DURING REFRESH - NEW TOKENS DISCARDED");
      }
    }
  }
  spdlog::info("(token_refresh_routine) REFRESH COMPLETED");
}

boost::asio::awaitable<void> token_refresh_routine(const shell::StateRegistry& app, RefreshWait wait) {
  spdlog::info("(token_refresh_routine) STARTING ROUTINE");
  auto db = app.try_get<db::DbClient>();
  auto api = app.try_get<api::ApiClient>();
  auto auth_state = app.try_get<state::AppAuthState>();
  if (!db || !api || !auth_state) {
    // Only a wrong start-up order gets here: the setup hook registers all three first.
    spdlog::error("(token_refresh_routine) ERROR - shared state not registered");
    co_return;
  }
  co_await refresh_session(*db, *api, *auth_state, wait);
}

boost::asio::awaitable<void> token_refresh_periodic(std::shared_ptr<const shell::StateRegistry> app,
                                                    std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    co_await token_refresh_routine(*app, RefreshWait::InBackground);
  }
}

}  // namespace halvern::routines
