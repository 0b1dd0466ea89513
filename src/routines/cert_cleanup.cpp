/*
 * Runs the expired-certificate cleanup as coroutines. cert_cleanup_periodic loops forever, and
 * each pass goes through cert_cleanup_routine, which looks up the database and store clients in
 * the registry and hands them to cleanup_expired_certs. That pass fetches the expired rows, then
 * for each one uninstalls it by thumbprint and deletes its row, awaiting one step at a time. A
 * failed fetch or a missing client ends only that pass.
 */
#include "routines/cert_cleanup.hpp"

#include "runtime/sleep.hpp"

#include <spdlog/spdlog.h>

namespace halvern::routines {

boost::asio::awaitable<void> cleanup_expired_certs(const db::DbClient& db, const stores::StoresClient& stores) {
  auto expired = co_await db.cert_instalado_repo.get_expired();
  if (!expired) {
    spdlog::error("(cert_cleanup_routine) ERROR FETCHING EXPIRED CERTS - {}", db::to_string(expired.error()));
    co_return;
  }
  if (expired->empty()) {
    spdlog::info("(cert_cleanup_routine) NO EXPIRED CERTS FOUND");
    co_return;
  }
  spdlog::info("(cert_cleanup_routine) {} EXPIRED CERT(S) FOUND", expired->size());

  // Each certificate is handled on its own: an uninstall or delete failure is only logged, and the
  // loop moves on to the next one.
  for (const auto& cert : *expired) {
    auto removed = stores.uninstall(cert.thumbprint);
    if (!removed) {
      spdlog::warn("(cert_cleanup_routine) UNINSTALL FAILED cert_id={} - {}", cert.cert_id, removed.error());
    }
    auto deleted = co_await db.cert_instalado_repo.delete_cert(cert.cert_id);
    if (deleted) {
      spdlog::info("(cert_cleanup_routine) REMOVED FROM DB cert_id={}", cert.cert_id);
    } else {
      spdlog::error("(cert_cleanup_routine) ERROR DELETING cert_id={} - {}", cert.cert_id,
                    db::to_string(deleted.error()));
    }
  }
}

boost::asio::awaitable<void> cert_cleanup_routine(const shell::StateRegistry& app) {
  spdlog::info("(cert_cleanup_routine) STARTING ROUTINE");
  auto db = app.try_get<db::DbClient>();
  auto stores = app.try_get<stores::StoresClient>();
  if (!db || !stores) {
    spdlog::error("(cert_cleanup_routine) ERROR - shared state not registered");
    co_return;
  }
  co_await cleanup_expired_certs(*db, *stores);
}

boost::asio::awaitable<void> cert_cleanup_periodic(std::shared_ptr<const shell::StateRegistry> app,
                                                   std::chrono::steady_clock::duration period) {
  for (;;) {
    // The sleep comes before the first pass, so with the default 600 s period the first cleanup
    // runs ten minutes after start. The shared pointer keeps the registry alive for the whole
    // loop.
    co_await runtime::sleep_for(period);
    co_await cert_cleanup_routine(*app);
  }
}

}  // namespace halvern::routines
