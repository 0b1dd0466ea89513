#pragma once
// The asynchronous run time: one thread pool (a thread per core) that runs every command and
// routine task. Created on first use.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

namespace halvern::runtime {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

asio::thread_pool& pool();
asio::thread_pool::executor_type executor();

// Starts a task on the run time and forgets it: nothing waits for it and nothing cancels it.
template <typename Awaitable>
void spawn_detached(Awaitable&& task) {
  asio::co_spawn(executor(), std::forward<Awaitable>(task), asio::detached);
}

// Runs a task on the run time and blocks the calling thread until it ends. Meant for the one
// thread that is not a worker (the main thread at start-up); never call it from a worker.
template <typename T>
T block_on(Task<T> task) {
  auto future = asio::co_spawn(executor(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace halvern::runtime
