/*
 * Hands out bounded connection slots to coroutines and lends SQLite connections on the blocking
 * threads. `Pool` handles and `Lease`s share one `PoolState` through a shared pointer. Slots
 * (`free_slots`) are counted apart from open connections. `acquire` takes a slot at once or queues
 * a `Waiter` with a time-out timer. A connection is taken lazily in `connection_of`, from the idle
 * list or newly opened. The `Lease` destructor returns it through `give_back`, which passes the
 * slot straight to the first waiter. A reaper timer closes idle connections whose time has run
 * out.
 */
#include "db/pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace halvern::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct Waiter {
  explicit Waiter(asio::thread_pool::executor_type executor) : timer(executor) {}
  asio::steady_timer timer;
  std::function<void(bool)> resume;  // posts the waiting task's continuation to its executor
  // Whichever comes first under the mutex, the grant or the time-out, sets this. The other path
  // then sees it and does nothing, so `resume` runs once.
  bool done = false;  // granted or timed out; guarded by the pool's mutex
};

// Resumes the waiting task on its own executor, never inline.
void complete(const std::shared_ptr<Waiter>& waiter, bool granted) {
  // Moved out so the captured handler is released even while the Waiter itself lives on in a
  // timer's handler.
  auto resume = std::move(waiter->resume);
  resume(granted);
}

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(std::string path, PoolOptions options)
      : path(std::move(path)), options(options), free_slots(options.max_connections),
        reaper(blocking_pool().get_executor()) {}

  const std::string path;
  const PoolOptions options;

  // Everything below is guarded by the mutex, the timers included: their calls never overlap.
  std::mutex mutex;
  std::size_t free_slots;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<PooledConnection> idle;  // most recently used last
  std::size_t open = 0;
  std::uint64_t opened_total = 0;
  asio::steady_timer reaper;
  std::optional<Clock::time_point> reaper_due;

  // With the default options, a connection created at t=0 and idle since t=1500 s is due at
  // min(2100, 1800) = 1800 s.
  bool expired(const PooledConnection& c, Clock::time_point now) const {
    return now - c.idle_since >= options.idle_timeout || now - c.created_at >= options.max_lifetime;
  }
  Clock::time_point due(const PooledConnection& c) const {
    return std::min(c.idle_since + options.idle_timeout, c.created_at + options.max_lifetime);
  }

  // Called with the mutex held; returns the waiter to resume, if any.
  std::shared_ptr<Waiter> free_slot_locked() {
    while (!waiters.empty()) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      if (waiter->done) continue;
      waiter->done = true;
      waiter->timer.cancel();
      // `free_slots` is not incremented here, so a new `acquire` cannot overtake the queue.
      return waiter;  // the slot passes straight to the first in line
    }
    ++free_slots;
    return nullptr;
  }

  void arm_reaper_locked() {
    if (idle.empty()) return;
    Clock::time_point next = due(idle.front());
    for (const auto& c : idle) next = std::min(next, due(c));
    // A wait that is due no later than `next` is kept. Otherwise `expires_at` cancels it, and its
    // handler returns on operation_aborted.
    if (reaper_due && *reaper_due <= next) return;
    reaper_due = next;
    reaper.expires_at(next);
    // The weak pointer keeps the timer from holding the pool alive.
    reaper.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed or the pool is gone
      if (auto state = weak.lock()) state->reap();
    });
  }

  // Closes the idle connections whose idle time-out or lifetime has run out (on a blocking thread).
  void reap() {
    // Declared outside the lock's scope, so the expired connections close after the mutex is
    // released.
    std::vector<PooledConnection> closing;
    {
      std::lock_guard lock(mutex);
      reaper_due.reset();
      const auto now = Clock::now();
      auto keep = std::partition(idle.begin(), idle.end(), [&](const PooledConnection& c) { return !expired(c, now); });
      std::move(keep, idle.end(), std::back_inserter(closing));
      idle.erase(keep, idle.end());
      open -= closing.size();
      arm_reaper_locked();
    }
  }

  // On a blocking thread: an idle connection that passes its test, else a new one.
  std::expected<PooledConnection, std::string> take_connection() {
    for (;;) {
      std::optional<PooledConnection> candidate;
      {
        std::lock_guard lock(mutex);
        if (idle.empty()) break;
        candidate = std::move(idle.back());
        idle.pop_back();
      }
      // The expiry check and the ping run without the mutex because the ping blocks. The most
      // recently used connection is tried first.
      if (!expired(*candidate, Clock::now()) && candidate->connection->ping()) return std::move(*candidate);
      candidate.reset();
      std::lock_guard lock(mutex);
      --open;
    }
    auto connection = Connection::open(path);
    if (!connection) return std::unexpected(connection.error());
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    ++open;
    ++opened_total;
    return PooledConnection{std::move(*connection), now, now};
  }

  void give_back(std::optional<PooledConnection> held) {
    std::shared_ptr<Waiter> next;
    std::optional<PooledConnection> closing;
    {
      std::lock_guard lock(mutex);
      // A lease that never ran a statement holds nothing and only frees its slot.
      if (held && held->connection) {
        const auto now = Clock::now();
        if (now - held->created_at >= options.max_lifetime) {
          closing = std::move(held);
          --open;
        } else {
          held->idle_since = now;
          idle.push_back(std::move(*held));
          arm_reaper_locked();
        }
      }
      next = free_slot_locked();
    }
    // Closing may checkpoint the log: not on the caller's thread.
    if (closing) asio::post(blocking_pool(), [c = std::make_shared<PooledConnection>(std::move(*closing))] {});
    // Resumed after the lock is released. `complete` posts the continuation, so the waiter never
    // runs inside this destructor path.
    if (next) complete(next, true);
  }
};

}  // namespace detail

namespace {

auto async_wait_for_slot(std::shared_ptr<detail::PoolState> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler, std::shared_ptr<detail::PoolState> state) {
        auto waiter = std::make_shared<detail::Waiter>(blocking_pool().get_executor());
        auto executor = asio::get_associated_executor(handler, blocking_pool().get_executor());
        // std::function needs a copyable target; the handler itself is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiter->resume = [executor, shared](bool granted) {
          asio::post(executor, [shared, granted] { std::move(*shared)(granted); });
        };
        std::unique_lock lock(state->mutex);
        // Checked again under the mutex because `acquire`'s fast-path check released it.
        if (state->waiters.empty() && state->free_slots > 0) {
          --state->free_slots;
          waiter->done = true;
          lock.unlock();
          detail::complete(waiter, true);
          return;
        }
        state->waiters.push_back(waiter);
        waiter->timer.expires_after(state->options.acquire_timeout);
        // The timeout handler takes the waiter out of the queue and reports false, which `acquire`
        // turns into `kPoolTimedOut`.
        waiter->timer.async_wait([weak = std::weak_ptr(state), waiter](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;  // granted
          auto state = weak.lock();
          if (!state) return;
          {
            std::lock_guard lock(state->mutex);
            if (waiter->done) return;
            waiter->done = true;
            std::erase(state->waiters, waiter);
          }
          detail::complete(waiter, false);
        });
      },
      asio::use_awaitable, std::move(state));
}

}  // namespace

Lease::~Lease() {
  // A moved-from lease has an empty `state_` and returns nothing.
  if (state_) state_->give_back(std::move(held_));
}

std::expected<Pool, std::string> Pool::open(std::string path, PoolOptions options) {
  auto state = std::make_shared<detail::PoolState>(std::move(path), options);
  // Opened at once so a bad path fails here. The connection takes no slot and is kept as idle.
  auto first = state->take_connection();
  if (!first) return std::unexpected(first.error());
  std::lock_guard lock(state->mutex);
  state->idle.push_back(std::move(*first));
  state->arm_reaper_locked();
  return Pool(std::move(state));
}

asio::awaitable<std::expected<Lease, std::string>> Pool::acquire() const {
  {
    std::lock_guard lock(state_->mutex);
    // The fast path only applies when nobody is queued, which keeps the order first come first
    // served.
    if (state_->waiters.empty() && state_->free_slots > 0) {
      --state_->free_slots;
      co_return Lease(state_);
    }
  }
  auto waiting = async_wait_for_slot(state_);  // not inside the co_await: g++ 12 temporaries
  const bool granted = co_await std::move(waiting);
  if (!granted) co_return std::unexpected(std::string(kPoolTimedOut));
  co_return Lease(state_);
}

std::expected<Connection*, std::string> Pool::connection_of(Lease& lease) {
  if (!lease.state_) return std::unexpected(std::string("the lease holds no connection slot"));
  // Runs on a blocking thread inside `execute`'s job. Only the first statement of a lease takes a
  // connection.
  if (!lease.held_ || !lease.held_->connection) {
    auto taken = lease.state_->take_connection();
    if (!taken) return std::unexpected(taken.error());
    lease.held_ = std::move(*taken);
  }
  return lease.held_->connection.get();
}

PoolStats Pool::stats() const {
  std::lock_guard lock(state_->mutex);
  return PoolStats{state_->open, state_->idle.size(), state_->waiters.size(), state_->opened_total};
}

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace halvern::db
