/*
 * Performs the program's start-up in a fixed order: resolve and create the configuration folder,
 * sweep leftover temporary files, open the database pool, register the shared objects in the app's
 * state registry, run each routine once and then start its periodic task, and finally register the
 * updater and the tray. Each failing step returns its error text at once, so no later step runs.
 */
#include "lib/setup.hpp"

#include "api/clients/api_client.hpp"
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "lib/build_config.hpp"
#include "lib/tray.hpp"
#include "lib/updater_plugin.hpp"
#include "platform/folders/config_folder.hpp"
#include "platform/folders/user_temp_files.hpp"
#include "routines/cert_cleanup.hpp"
#include "routines/token_refresh.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"
#include "stores/stores_client.hpp"

#include <spdlog/spdlog.h>


namespace halvern::lib {

std::expected<void, std::string> setup(shell::App& app) {
  spdlog::info("(run) setup started");

  auto config_dir = app.config_dir();
  if (!config_dir) {
    return std::unexpected("Falha ao resolver o diretório de configuração do aplicativo: " + config_dir.error());
  }
  if (auto created = platform::create_config_folder(*config_dir); !created) {
    return std::unexpected("Falha ao criar diretório de configuração: " + created.error());
  }

  // Certificate files a crashed run left behind; a failure here only leaves them for next time.
  (void)platform::remove_stale_user_temp_files();

  // block_on runs the asynchronous connect to completion on this thread; the connection text is
  // built from the configuration folder, so a missing pool stops start-up.
  auto pool = runtime::block_on(db::connect_database(db::database_connection_text(*config_dir)));
  if (!pool) return std::unexpected(pool.error());

  // Made before the API client because the client is built from its access_token and crypto_token
  // members.
  auto auth_state = state::AppAuthState::create();
  app.manage(std::make_shared<db::DbClient>(std::move(*pool)));

  api::ApiClientOptions api_options;
  api_options.extra_ca_file = std::string(build_config::kExtraCaFile);
  // The base URL and the extra CA file both come from build-time configuration, not from the
  // context.
  auto api_client = api::ApiClient::create(std::string(build_config::kApiBaseUrl), auth_state->access_token,
                                           auth_state->crypto_token, std::move(api_options));
  if (!api_client) return std::unexpected(api_client.error());
  app.manage(*api_client);
  app.manage(auth_state);
  app.manage(std::make_shared<stores::StoresClient>());

  // The routines receive the registry only after all four objects have been managed into it.
  std::shared_ptr<const shell::StateRegistry> handle = app.state();
  // The first refresh and the first certificate cleanup are awaited here; the periodic tasks get
  // the shared handle so that the registry outlives them.
  runtime::block_on(routines::token_refresh_routine(*handle, routines::RefreshWait::AtStart));
  runtime::spawn_detached(routines::token_refresh_periodic(handle));
  runtime::block_on(routines::cert_cleanup_routine(*handle));
  runtime::spawn_detached(routines::cert_cleanup_periodic(handle));

  // Errors from the updater and the tray are passed on unchanged, without a prefix.
  if (auto updater = register_updater_plugin(app); !updater) return updater;
  if (auto tray = setup_tray(app); !tray) return tray;
  return {};
}

}  // namespace halvern::lib
