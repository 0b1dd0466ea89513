// Repository calls through the pool, measured from the caller's side (a task on the run time
// awaiting the statement on the database's blocking threads). Targets: a simple statement under
// 100 us per call (median), get_expired over 10,000 rows under 20 ms.
#include "db/connect.hpp"
#include "db/connection_text.hpp"
#include "db/db_client.hpp"
#include "db/migrations.hpp"
#include "runtime/executor.hpp"
#include "util/logging.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using halvern::db::CertInstalado;
using halvern::db::DbClient;
using halvern::runtime::block_on;

class BenchDatabase {
 public:
  explicit BenchDatabase(bool in_memory_fs = false) {
    const std::filesystem::path base = in_memory_fs && std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "halvern-db-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (auto migrated = halvern::db::migrate_database(root_); !migrated) throw std::runtime_error(migrated.error());
    auto pool = block_on(halvern::db::connect_database(halvern::db::database_connection_text(root_)));
    if (!pool) throw std::runtime_error(pool.error());
    client_ = std::make_unique<DbClient>(std::move(*pool));
  }
  ~BenchDatabase() {
    client_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const DbClient& client() const { return *client_; }

  void insert(const CertInstalado& cert) const {
    auto inserted = block_on(client_->cert_instalado_repo.insert_cert(cert));
    if (!inserted) throw std::runtime_error("insert failed");
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<DbClient> client_;
};

CertInstalado cert_number(int i, const char* installed_at) {
  return CertInstalado{"cert-" + std::to_string(i), "0123456789ABCDEF0123456789ABCDEF01234567",
                       "CN=Cliente " + std::to_string(i), 43200, installed_at};
}

void quiet_log() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  spdlog::set_default_logger(halvern::util::make_std_streams_logger(sink, sink));
}

// Per-call time as a task on the run time sees it: a batch of calls awaited one after another
// inside one task, so the bench's own hand-over to the run time is not counted.
constexpr int kBatch = 50;

template <typename MakeCall>
halvern::runtime::Task<double> timed_batch(MakeCall make_call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) {
    auto call = make_call(i);
    auto result = co_await std::move(call);
    if (!result) throw std::runtime_error("call failed");
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBatch;
}

void BM_GetInstalledCertIds(benchmark::State& state) {
  quiet_log();
  BenchDatabase db;
  for (int i = 0; i < 10; ++i) db.insert(cert_number(i, "2024-05-01T10:20:30+00:00"));
  const auto& repo = db.client().cert_instalado_repo;
  for (auto _ : state) {
    state.SetIterationTime(block_on(timed_batch([&repo](int) { return repo.get_installed_cert_ids(); })));
  }
}
BENCHMARK(BM_GetInstalledCertIds)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Arg 0: the system temp dir (each commit waits for the disk: SQLite's default synchronous mode
// in write-ahead-log); arg 1: /dev/shm, the statement and the pool alone.
void BM_InsertCert(benchmark::State& state) {
  quiet_log();
  BenchDatabase db(state.range(0) == 1);
  const auto& repo = db.client().cert_instalado_repo;
  for (auto _ : state) {
    state.SetIterationTime(block_on(timed_batch(
        [&repo](int i) { return repo.insert_cert(cert_number(i % 100, "2024-05-01T10:20:30+00:00")); })));
  }
}
BENCHMARK(BM_InsertCert)->Arg(0)->Arg(1)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_GetExpiredOver10000Rows(benchmark::State& state) {
  quiet_log();
  BenchDatabase db;
  for (int i = 0; i < 10000; ++i) {
    // Half of them long expired, half far in the future.
    db.insert(cert_number(i, i % 2 ? "2000-01-01T00:00:00.123+00:00" : "2999-01-01T00:00:00-03:00"));
  }
  for (auto _ : state) {
    auto expired = block_on(db.client().cert_instalado_repo.get_expired());
    if (!expired || expired->size() != 5000) state.SkipWithError("wrong expired rows");
    benchmark::DoNotOptimize(expired);
  }
}
BENCHMARK(BM_GetExpiredOver10000Rows)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
