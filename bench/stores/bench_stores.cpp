// Install + uninstall of one 2048-bit RSA PFX on the user's NSS database, beside NSS's own
// `pk12util -i` of the same file into a fresh database, the reference the store should not be
// slower than. Files and databases live under a temporary HOME made at start.
#include "platform/nss/nss_runtime.hpp"
#include "stores/local_cert.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
const std::string kPassword = "bench-secret";

struct Workspace {
  fs::path dir, pfx;
  int fresh = 0;

  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "halvern-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    pfx = dir / "rsa.pfx";
    const std::string d = dir.string();
    const std::string make = "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem"
                             " -subj '/CN=Halvern Bench' -days 2 >/dev/null 2>&1 && openssl pkcs12 -export -in c.pem"
                             " -inkey k.pem -name 'Halvern Bench' -passout pass:" + kPassword + " -out rsa.pfx";
    if (std::system(make.c_str()) != 0) std::abort();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  ~Workspace() {
    (void)halvern::platform::nss::shutdown_nss_database();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A HOME of its own, so the store opens on a database that does not exist yet.
  fs::path fresh_home() {
    const auto home = dir / ("home" + std::to_string(fresh++));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    return home;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_InstallUninstall(benchmark::State& state) {
  auto& w = workspace();
  w.fresh_home();
  for (auto _ : state) {
    auto print = halvern::stores::LocalCertStore::install(w.pfx, kPassword);
    if (!print) {
      state.SkipWithError(print.error().c_str());
      break;
    }
    if (auto removed = halvern::stores::LocalCertStore::uninstall(*print); !removed) {
      state.SkipWithError(removed.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InstallUninstall)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same with NSS opened on a new database in each round, as pk12util must do.
void BM_InstallUninstallFreshStore(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    (void)halvern::platform::nss::shutdown_nss_database();
    w.fresh_home();
    state.ResumeTiming();
    auto print = halvern::stores::LocalCertStore::install(w.pfx, kPassword);
    if (!print || !halvern::stores::LocalCertStore::uninstall(*print)) {
      state.SkipWithError("install/uninstall failed");
      break;
    }
  }
}
BENCHMARK(BM_InstallUninstallFreshStore)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Pk12utilReference(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    const auto db = w.fresh_home() / "nssdb";
    fs::create_directories(db);
    const std::string init = "certutil -N -d 'sql:" + db.string() + "' --empty-password >/dev/null 2>&1";
    const std::string import = "pk12util -i '" + w.pfx.string() + "' -d 'sql:" + db.string() + "' -W " +
                               kPassword + " >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0) {
      state.SkipWithError("certutil -N failed");
      break;
    }
    state.ResumeTiming();
    if (std::system(import.c_str()) != 0) {
      state.SkipWithError("pk12util -i failed");
      break;
    }
  }
}
BENCHMARK(BM_Pk12utilReference)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
