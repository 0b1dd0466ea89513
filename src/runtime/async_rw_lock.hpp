#pragma once
// An asynchronous read-write lock over a value.
//  - any number of readers at a time (up to kMaxReaders), a writer alone;
//  - waiters are served first come, first served: a waiting writer keeps every later reader out;
//  - waiting suspends the task, never a thread;
//  - guards release on destruction, so a task that ends while holding the lock releases it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace halvern::runtime {

// The lock without its value; the ordering and the waiting live here.
class RwLockCore {
 public:
  static constexpr std::uint32_t kMaxReaders = (1u << 29) - 1;

  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_acquire_read();
  bool try_acquire_write();
  void release_read();
  void release_write();
  // How many tasks are queued for the lock (for tests, which wait on the queue itself).
  std::size_t waiting() const;

  // Suspends until the lock is granted. Resumes on the awaiting task's executor.
  boost::asio::awaitable<void> acquire_read();
  boost::asio::awaitable<void> acquire_write();

 private:
  struct Waiter {
    bool write;
    std::function<void()> grant;  // resumes the waiting task (posted, never run inline)
  };

  template <typename CompletionToken>
  auto async_acquire(bool write, CompletionToken&& token);
  void enqueue(bool write, std::function<void()> grant);
  // Called with the mutex held; moves the granted waiters out so they resume after unlocking.
  void grant_waiters(std::vector<std::function<void()>>& granted);

  mutable std::mutex mutex_;
  std::uint32_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

template <typename T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->core_.release_read();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->core_.release_write();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    if (!core_.try_acquire_read()) co_await core_.acquire_read();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    if (!core_.try_acquire_write()) co_await core_.acquire_write();
    co_return WriteGuard(this);
  }
  std::size_t waiting() const { return core_.waiting(); }

 private:
  RwLockCore core_;
  T value_{};
};

}  // namespace halvern::runtime
