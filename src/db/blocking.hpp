#pragma once
// The database's own small pool of blocking threads. SQLite calls (and the key store calls of the
// data protection) run there and are awaited, so the run time's threads never wait on them.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace halvern::db {

inline constexpr unsigned kBlockingThreads = 6;

boost::asio::thread_pool& blocking_pool();

// Runs `fn` on a blocking thread; the awaiting task resumes on its own executor with the result.
// `fn` must not throw.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using Result = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, F fn) {
        asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
          Result result = fn();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace halvern::db
