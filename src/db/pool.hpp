#pragma once
// The pool of SQLite connections shared by the repositories.
//  - at most `max_connections` open; none kept open for its own sake;
//  - callers wait for a free connection first come first served, up to `acquire_timeout`;
//  - an idle connection is closed after `idle_timeout`, any connection after `max_lifetime`;
//  - an idle connection is pinged before it is handed out, and replaced when it fails;
//  - every statement runs on the database's blocking threads (blocking.hpp).
// `Pool` is a cheap handle: copies share the one pool.
#include "db/blocking.hpp"
#include "db/sqlite_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace halvern::db {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
};

struct PoolStats {
  std::size_t open = 0;     // connections open, idle or lent
  std::size_t idle = 0;
  std::size_t waiting = 0;  // callers queued for a connection
  std::uint64_t opened_total = 0;
};

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

namespace detail {
struct PoolState;
struct PooledConnection {
  std::unique_ptr<Connection> connection;
  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point idle_since;
};
}  // namespace detail

// The right to use one connection; hands it back when it goes.
class Lease {
 public:
  // An empty lease (holds nothing); exists so results can be default-made, e.g. by block_on.
  Lease() = default;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

 private:
  friend class Pool;
  explicit Lease(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
  std::optional<detail::PooledConnection> held_;
};

class Pool {
 public:
  // An empty handle that refers to no pool; exists so results can be default-made (block_on
  // needs it). Use only handles from open() or connect_database.
  Pool() = default;

  // Blocking: opens the first connection (creating a missing file) and keeps it as idle.
  static std::expected<Pool, std::string> open(std::string path, PoolOptions options = {});

  // Waits for a free connection slot, first come first served, up to the acquire time-out.
  boost::asio::awaitable<std::expected<Lease, std::string>> acquire() const;

  // Runs `fn(Connection&)` on a blocking thread with the lease's connection (taken from the idle
  // ones and pinged, or opened, at its first use). `fn` returns std::expected<T, std::string>.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> execute(Lease& lease, F fn) const {
    using Result = std::invoke_result_t<F&, Connection&>;
    // The job holds no handle of the pool: the awaiting caller's lease keeps the pool alive, so
    // the pool never ends on a blocking thread after the caller has moved on.
    return run_blocking([lease = &lease, fn = std::move(fn)]() mutable -> Result {
      auto connection = connection_of(*lease);
      if (!connection) return std::unexpected(connection.error());
      return fn(**connection);
    });
  }

  // acquire + execute: one statement's way through the pool.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) const {
    // Each awaitable is made in a statement of its own: g++ 12 mishandles temporaries that live
    // inside a co_await expression.
    auto acquiring = acquire();
    auto lease = co_await std::move(acquiring);
    if (!lease) co_return std::unexpected(lease.error());
    auto executing = execute(*lease, std::move(fn));
    auto result = co_await std::move(executing);
    co_return result;
  }

  PoolStats stats() const;
  const PoolOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  static std::expected<Connection*, std::string> connection_of(Lease& lease);
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace halvern::db
