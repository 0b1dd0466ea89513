// The command core's own cost: a check_auth_command round trip through the dispatcher and the
// reply channel, and an uncontended read of a token lock.
#include "lib/invoke_handler.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <atomic>

namespace {

class FlagReply final : public halvern::shell::ReplyChannel {
 public:
  std::atomic<bool> done{false};
  void resolve(std::string) override { signal(); }
  void reject(std::string) override { signal(); }

 private:
  void signal() {
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
};

void BM_CheckAuthRoundTrip(benchmark::State& st) {
  auto registry = std::make_shared<halvern::shell::StateRegistry>();
  registry->manage(halvern::state::AppAuthState::create());
  for (auto _ : st) {
    auto reply = std::make_shared<FlagReply>();
    halvern::lib::invoke_handler({"check_auth_command", halvern::shell::JsonPayload{"{}"}, reply, registry});
    reply->done.wait(false, std::memory_order_acquire);
  }
}
BENCHMARK(BM_CheckAuthRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The floor under the round trip: one hand-over to a pool thread and one back, with no command.
void BM_BarePoolRoundTrip(benchmark::State& st) {
  for (auto _ : st) {
    std::atomic<bool> done{false};
    boost::asio::post(halvern::runtime::executor(), [&done] {
      done.store(true, std::memory_order_release);
      done.notify_one();
    });
    done.wait(false, std::memory_order_acquire);
  }
}
BENCHMARK(BM_BarePoolRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UncontendedRead(benchmark::State& st) {
  halvern::runtime::AsyncRwLock<std::optional<std::string>> lock;
  // Measured inside one task, so only the acquisition and release are timed.
  halvern::runtime::block_on([](auto& st, auto& lock) -> halvern::runtime::Task<void> {
    for (auto _ : st) {
      auto guard = co_await lock.read();
      benchmark::DoNotOptimize(guard->has_value());
    }
  }(st, lock));
}
BENCHMARK(BM_UncontendedRead)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
