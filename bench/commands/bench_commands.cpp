// The certificate list with 1,000 and 10,000 certificates from the dev vendor, and the installation
// of one certificate without its three vendor requests (file write, import, deletion, row), beside
// NSS's own `pk12util -i` of the same file.
//
//   BM_GetCertificadosCommand/N   the whole command through the dispatcher, vendor on loopback HTTPS
//   BM_GetCertificadosCore/N      the command's own work: the vendor's JSON read into records, the
//                                 installed ids read, the flags set, the answer written as JSON
//   BM_InstallWithoutNetwork      temp file write, import into NSS, deletion, row insert
//   BM_Pk12utilImport             pk12util -i of the same file into an existing database
//
// Everything lives under a temporary HOME / XDG_CONFIG_HOME / TMPDIR made at start.
#include "api/clients/api_client.hpp"
#include "api/records.hpp"
#include "commands/get_certificados.hpp"
#include "commands/install_cert.hpp"
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "db/migrations.hpp"
#include "dev_vendor_fixture.hpp"
#include "lib/invoke_handler.hpp"
#include "platform/folders/user_temp_files.hpp"
#include "platform/nss/nss_runtime.hpp"
#include "platform/nss/user_db_location.hpp"
#include "runtime/executor.hpp"
#include "shell/ipc.hpp"
#include "state/app_auth_state.hpp"
#include "stores/stores_client.hpp"
#include "util/rfc3339.hpp"
#include "../../tests/support/recording_reply.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

namespace {

namespace fs = std::filesystem;
using halvern::dev_vendor::DevVendor;
namespace data = halvern::dev_vendor::data;

// Runs an awaitable to completion on the runtime and returns its value. A wrapper coroutine
// carries the value out through `std::optional<T>`, and the result of `block_on` is then
// unwrapped. Setup code uses it to call repository and API tasks synchronously.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  auto wrapped = halvern::runtime::block_on([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    auto value = co_await std::move(t);
    co_return std::optional<T>(std::move(value));
  }(std::move(task)));
  return std::move(*wrapped);
}

// Ends the whole process with status 1. It is used where there is no benchmark state to skip with,
// such as during workspace or vendor setup.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_commands: %s\n", what.c_str());
  std::exit(1);
}

// One dev vendor with its own signed-in program state.
struct SignedIn {
  std::unique_ptr<DevVendor> vendor;
  std::shared_ptr<halvern::state::AppAuthState> auth = halvern::state::AppAuthState::create();
  std::shared_ptr<halvern::api::ApiClient> api;
  // Each `SignedIn` gets its own registry holding its own API client and auth state. The database
  // and stores are shared through the registry too, which is how `invoke_handler` finds them.
  std::shared_ptr<halvern::shell::StateRegistry> registry = std::make_shared<halvern::shell::StateRegistry>();
  std::string list_body;  // the vendor's answer to the list request, byte for byte
};

// The sandbox for every benchmark in this binary. Environment variables are redirected before the
// database is migrated, so every path the program derives lands under `root`.
struct Workspace {
  fs::path root;
  std::shared_ptr<halvern::db::DbClient> db;
  std::shared_ptr<halvern::stores::StoresClient> stores = std::make_shared<halvern::stores::StoresClient>();
  std::map<int, SignedIn> vendors;

  Workspace() {
    // `mkdtemp` replaces the trailing XXXXXX in place, which is why the template is a writable
    // string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "halvern-bench-cmd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    // The session bus is not needed: the refresh token is protected with the key file.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

    // This path sits under the XDG_CONFIG_HOME set just above, so the database lives inside the
    // temporary tree.
    const fs::path config = root / "config" / "com.ostwick.halvern-app";
    if (auto migrated = halvern::db::migrate_database(config); !migrated) fail(migrated.error());
    auto pool = run(halvern::db::connect_database(halvern::db::database_connection_text(config)));
    if (!pool) fail(pool.error());
    db = std::make_shared<halvern::db::DbClient>(std::move(*pool));
    // A hundred installations, as a busy user might have: the flags come from a set of these.
    for (int i = 1; i <= 100; ++i) {
      auto inserted = run(db->cert_instalado_repo.insert_cert(halvern::db::CertInstalado{
          data::certificado_id(i * 7, 10000), "00112233445566778899AABBCCDDEEFF00112233", "CN=bench", 43200,
          "2030-01-01T00:00:00+00:00"}));
      if (!inserted) fail("row insert");
    }
  }
  // The NSS database is shut down before the tree that contains it is removed. Both the shutdown
  // result and removal errors are ignored.
  ~Workspace() {
    (void)halvern::platform::nss::shutdown_nss_database();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Results are cached per certificate count. The first call for a count starts a vendor with that
  // many certificates, signs in, stores both tokens, and fetches and re-serializes the list. Later
  // calls return the cached entry.
  SignedIn& vendor(int certificates) {
    auto found = vendors.find(certificates);
    if (found != vendors.end()) return found->second;
    // `std::map` keeps element references valid when other keys are inserted. So a `SignedIn&`
    // handed out earlier stays good when a vendor with another count is added.
    SignedIn& s = vendors[certificates];
    halvern::dev_vendor::DevVendorOptions options;
    options.certificates = certificates;
    auto started = DevVendor::start(options);
    if (!started) fail(started.error());
    s.vendor = std::move(*started);
    halvern::api::ApiClientOptions api_options;
    api_options.extra_ca_file = s.vendor->ca_file();
    auto api = halvern::api::ApiClient::create(s.vendor->base_url(), s.auth->access_token, s.auth->crypto_token,
                                               api_options);
    if (!api) fail(api.error());
    s.api = *api;
    // Every vendor's registry gets the same `db` and `stores`. Only the API client and auth state
    // differ between them.
    s.registry->manage(db);
    s.registry->manage(s.api);
    s.registry->manage(s.auth);
    s.registry->manage(stores);
    const auto& user = data::kUsers[0];
    auto tokens = run(s.api->auth.sign_in(halvern::api::SignInDto{std::string(user.login), std::string(user.password),
                                                                   std::string(data::kOrgCodigo)}));
    if (!tokens) fail("sign-in");
    halvern::runtime::block_on(halvern::state::write_token(s.auth->access_token, tokens->accessToken));
    halvern::runtime::block_on(halvern::state::write_token(s.auth->crypto_token, tokens->cryptoToken));
    // The list body as the dev vendor writes it (nlohmann's dump: keys sorted, no spaces).
    auto list = run(s.api->cert.get_certificados());
    // Setup fails unless the vendor returned exactly the requested number of certificates, so the
    // 1000 and 10000 arguments mean what they say.
    if (!list || static_cast<int>(list->size()) != certificates) fail("list");
    nlohmann::json body = nlohmann::json::array();
    for (const auto& c : *list) {
      body.push_back({{"id", c.id},
                      {"filename", c.filename},
                      {"nome", c.nome},
                      {"vencimento", c.vencimento},
                      {"subject", c.subject},
                      {"cliente",
                       {{"codigo", c.cliente.codigo ? nlohmann::json(*c.cliente.codigo) : nlohmann::json(nullptr)},
                        {"nomeRazaoSocial", c.cliente.nomeRazaoSocial}}}});
    }
    // Kept so `BM_GetCertificadosCore` can read the same bytes the command receives, without going
    // over the network.
    s.list_body = body.dump();
    return s;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Times the whole `get_certificados_command`: dispatch, the vendor request over loopback HTTPS,
// the database read, and the JSON answer. `answer_bytes` reports the size of the last answer.
void BM_GetCertificadosCommand(benchmark::State& state) {
  auto& s = workspace().vendor(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh reply per iteration. `wait()` blocks until the command answers, so each iteration
    // covers exactly one full call.
    auto reply = std::make_shared<halvern::testing::RecordingReply>();
    halvern::lib::invoke_handler(halvern::shell::InvokeCall{"get_certificados_command",
                                                            halvern::shell::JsonPayload{"{}"}, reply, s.registry});
    auto answer = reply->wait();
    if (!answer || !answer->resolved) {
      state.SkipWithError("the command failed");
      break;
    }
    bytes = answer->json_text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetCertificadosCommand)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Repeats the command's steps on the stored vendor body, with no HTTP. Comparing it with
// `BM_GetCertificadosCommand` at the same argument gives the time spent on the network and in
// dispatch.
void BM_GetCertificadosCore(benchmark::State& state) {
  auto& w = workspace();
  auto& s = w.vendor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto offered = halvern::api::read_certificado_stripped_dto_list(s.list_body);
    if (!offered) {
      state.SkipWithError(offered.error().c_str());
      break;
    }
    auto ids = run(w.db->cert_instalado_repo.get_installed_cert_ids());
    if (!ids) {
      state.SkipWithError("query");
      break;
    }
    // The installed ids go into a hash set so each of the N lookups below is constant time instead
    // of a scan of the 100 rows.
    const std::unordered_set<std::string> installed(std::make_move_iterator(ids->begin()),
                                                    std::make_move_iterator(ids->end()));
    std::vector<halvern::commands::CertificadoListItemDto> list;
    list.reserve(offered->size());
    for (auto& c : *offered) {
      const bool flag = installed.contains(c.id);
      list.push_back({std::move(c.id), std::move(c.filename), std::move(c.nome), std::move(c.vencimento),
                      std::move(c.subject), std::move(c.cliente), flag});
    }
    auto text = halvern::commands::to_json_text(list);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetCertificadosCore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PfxSample {
  fs::path file;
  std::string bytes, password;
};

// Downloads certificate 3 of the 1000-certificate vendor and its password once, then writes the
// file to `root/sample.pfx`. Both install benchmarks use this same file.
PfxSample& sample() {
  static PfxSample p = [] {
    auto& s = workspace().vendor(1000);
    const std::string id = data::certificado_id(3, 1000);
    auto file = run(s.api->cert.download_certificado_file(id));
    auto password = run(s.api->cert.get_certificado_password(id));
    if (!file || !password) fail("download");
    PfxSample out{workspace().root / "sample.pfx", *file, password->password};
    std::ofstream(out.file, std::ios::binary) << out.bytes;
    return out;
  }();
  return p;
}

void BM_InstallWithoutNetwork(benchmark::State& state) {
  auto& w = workspace();
  auto& p = sample();
  const std::string id = "bench-install";
  for (auto _ : state) {
    // The steps the command takes once the vendor's three answers are in.
    const std::string name = id + ".0123456789abcdef.pfx";
    auto path = halvern::platform::write_user_temp_file(name, std::as_bytes(std::span(p.bytes.data(), p.bytes.size())));
    if (!path) {
      state.SkipWithError(path.error().c_str());
      break;
    }
    auto thumbprint = w.stores->install(*path, p.password);
    (void)halvern::platform::remove_user_temp_file(name);
    if (!thumbprint) {
      state.SkipWithError(thumbprint.error().c_str());
      break;
    }
    auto inserted = run(w.db->cert_instalado_repo.insert_cert(halvern::db::CertInstalado{
        id, *thumbprint, "CN=bench", halvern::commands::kInstallationLifetimeSecs,
        halvern::util::format_rfc3339(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))}));
    if (!inserted) {
      state.SkipWithError("row insert");
      break;
    }
    // Uninstalling is excluded from the timing. It runs only so that every iteration imports into
    // a store that does not already hold this certificate.
    state.PauseTiming();
    if (!w.stores->uninstall(*thumbprint)) {
      state.SkipWithError("uninstall");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallWithoutNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// Times NSS's own command-line import of the same file, as a reference for
// `BM_InstallWithoutNetwork`. Each iteration is a separate `pk12util` process.
void BM_Pk12utilImport(benchmark::State& state) {
  auto& p = sample();
  const fs::path db = workspace().root / "pk12util-db";
  fs::create_directories(db);
  // The database's (empty) password comes from a file: no tool may wait for a terminal.
  const fs::path empty = workspace().root / "empty-password";
  std::ofstream(empty) << "\n";
  // `-f` gives `certutil` the new database's password from the file, and stdin is closed. Neither
  // tool can then stop to prompt.
  const std::string init = "certutil -N -d 'sql:" + db.string() + "' -f '" + empty.string() + "' </dev/null >/dev/null 2>&1";
  if (std::system(init.c_str()) != 0) {
    state.SkipWithError("certutil -N failed");
    return;
  }
  // `-k` reads the database password from the same empty-password file. `-W` passes the PKCS#12
  // file's password.
  const std::string import = "pk12util -i '" + p.file.string() + "' -d 'sql:" + db.string() + "' -k '" +
                             empty.string() + "' -W '" + p.password + "' </dev/null >/dev/null 2>&1";
  // Every iteration imports into the same database with nothing removed in between. Only the first
  // import starts from an empty database.
  for (auto _ : state) {
    if (std::system(import.c_str()) != 0) {
      state.SkipWithError("pk12util -i failed");
      break;
    }
  }
}
BENCHMARK(BM_Pk12utilImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
