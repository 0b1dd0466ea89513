/*
 * Installs the logger at trace level, then hands control to run, which never returns.
 */
#include "lib/run.hpp"
#include "util/logging.hpp"

#include <spdlog/spdlog.h>

int main() {
  halvern::util::install_default_logger();
  spdlog::set_level(spdlog::level::trace);
  halvern::lib::run();
}
