#include "lib/run.hpp"

#include "context/application_context.hpp"
#include "db/migrations.hpp"
#include "lib/invoke_handler.hpp"
#include "lib/setup.hpp"
#include "lib/window_handlers.hpp"
#include "shell/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace halvern::lib {
namespace {

[[noreturn]] void fatal(const std::string& text) {
  fmt::print(stderr, "error while running the application: {}\n", text);
  std::fflush(stderr);
  std::exit(1);
}

// The schema step: before anything else touches the database, the configuration folder and the
// file exist and every migration is applied.
std::expected<void, std::string> migrate(const shell::AppContext& context) {
  auto folder = shell::resolve_config_dir(context.identifier);
  if (!folder) return std::unexpected("Falha ao resolver o diretório de configuração do aplicativo: " + folder.error());
  return db::migrate_database(*folder);
}

}  // namespace

void run() {
  auto context = context::application_context();
  if (!context) fatal(context.error());

  auto outcome = shell::Builder()
                     .single_instance(on_second_instance)
                     .pre_start(migrate)
                     .invoke_handler(invoke_handler)
                     .setup(setup)
                     .on_window_event(on_window_event)
                     .run(std::move(*context));
  if (!outcome) fatal(outcome.error());
  // The loop ended without the tray's "Sair" (the window was destroyed): end as that would.
  std::exit(*outcome);
}

}  // namespace halvern::lib
