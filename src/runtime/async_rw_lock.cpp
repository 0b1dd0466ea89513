/*
 * Implements the first-come, first-served read-write lock core. The fast-path tries take the lock
 * only when nobody is queued; otherwise the task enqueues a Waiter whose grant posts the suspended
 * coroutine back to its own executor. Every release and every enqueue calls grant_waiters under
 * the mutex, collects the granted callbacks, and invokes them only after unlocking.
 */
#include "runtime/async_rw_lock.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace halvern::runtime {

namespace asio = boost::asio;

bool RwLockCore::try_acquire_read() {
  std::lock_guard lock(mutex_);
  // A queued waiter comes first, whatever it waits for.
  if (writer_ || !waiters_.empty() || readers_ >= kMaxReaders) return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_acquire_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

std::size_t RwLockCore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void RwLockCore::release_read() {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    grant_waiters(granted);
  }
  for (auto& grant : granted) grant();
}

void RwLockCore::release_write() {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    grant_waiters(granted);
  }
  for (auto& grant : granted) grant();
}

// Walks the queue from the front. Consecutive readers are all admitted, a writer is admitted only
// when nothing is held and then stops the walk, and the first waiter that cannot enter blocks
// everyone behind it. For example, with the queue [R, R, W, R] after a writer releases, both
// readers enter, W stays, and the last R waits behind W.
void RwLockCore::grant_waiters(std::vector<std::function<void()>>& granted) {
  while (!waiters_.empty()) {
    Waiter& front = waiters_.front();
    if (front.write) {
      if (writer_ || readers_ != 0) return;
      writer_ = true;
      granted.push_back(std::move(front.grant));
      waiters_.pop_front();
      return;
    }
    if (writer_ || readers_ >= kMaxReaders) return;
    ++readers_;
    granted.push_back(std::move(front.grant));
    waiters_.pop_front();
  }
}

void RwLockCore::enqueue(bool write, std::function<void()> grant) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(Waiter{write, std::move(grant)});
    // The holder may have released between the failed try and this push.
    grant_waiters(granted);
  }
  for (auto& g : granted) g();
}

template <typename CompletionToken>
auto RwLockCore::async_acquire(bool write, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void()>(
      [this, write](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // std::function needs a copyable target; the handler itself is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The grant posts instead of resuming inline, so the awaiting coroutine never continues
        // inside release or enqueue on another task's thread.
        enqueue(write, [executor, shared]() mutable {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        });
      },
      token);
}

asio::awaitable<void> RwLockCore::acquire_read() { co_await async_acquire(false, asio::use_awaitable); }

asio::awaitable<void> RwLockCore::acquire_write() { co_await async_acquire(true, asio::use_awaitable); }

}  // namespace halvern::runtime
