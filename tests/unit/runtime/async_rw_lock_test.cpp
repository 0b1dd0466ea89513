/*
 * Tests for AsyncRwLock, a coroutine reader-writer lock around a value, and for AppAuthState's
 * session check built on it. Tasks run on the shared executor. Gate lets the test thread hold a
 * task at a chosen point, Journal records the order of events, and Tasks waits for every task to
 * finish before the locks on the stack are destroyed. The tests pin down that a waiting writer
 * goes before a later reader, that readers overlap, that a guard is released when its task ends,
 * and that readers queued behind a writer enter together.
 */
#include "runtime/async_rw_lock.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using halvern::runtime::AsyncRwLock;
using halvern::runtime::block_on;
using halvern::runtime::executor;
using halvern::runtime::Task;

// A signal that test tasks await until the test body opens it; stays open once opened.
class Gate {
 public:
  // Waiters are swapped out under the mutex and called after it is released. Any wait that arrives
  // later sees open_ and resumes at once.
  void open() {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w();
  }
  Task<void> wait() {
    // async_initiate turns the stored-callback wait into an awaitable: the handler is kept and
    // invoked later to resume the coroutine.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          // The handler may be move-only, so it goes into a shared_ptr to make the resume lambda
          // copyable enough for std::function.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // Resumption is posted to the handler's executor instead of running inline, so open()
          // never runs task code on the test thread.
          auto resume = [ex, shared] { asio::post(ex, [shared] { std::move (*shared)(); }); };
          std::unique_lock lock(mutex_);
          // Checking open_ and queuing happen under the same mutex that open() takes. A wait
          // therefore cannot miss an open that lands between the check and the push.
          if (open_) {
            lock.unlock();
            resume();
          } else {
            waiters_.push_back(resume);
          }
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

// Records events in order; lets the test wait until n events have happened.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Wakes every wait_for caller; each one rechecks its own count.
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
    // Returns a copy of all events so far, which may be more than n.
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A task that has said it is about to wait only waits once the lock has queued it.
template <typename Lock>
void wait_until_queued(const Lock& lock, std::size_t tasks) {
  while (lock.waiting() < tasks) std::this_thread::yield();
}

// Spawns test tasks and waits, at the end of the test, until each has ended and released what it
// held: the locks live on the test's stack.
class Tasks {
 public:
  // Blocks until every spawned task has ended. Each test declares Tasks last, so it is destroyed
  // first and the locks, gates and journals the tasks use outlive them.
  ~Tasks() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  template <typename F>
  void spawn(F&& f) {
    {
      std::lock_guard lock(mutex_);
      // Counted before spawning, so the destructor cannot see zero between the spawn and the
      // task's start.
      ++running_;
    }
    // The completion handler runs whether the task returns or throws; the exception is not
    // inspected.
    asio::co_spawn(executor(), std::forward<F>(f), [this](std::exception_ptr) {
      std::lock_guard lock(mutex_);
      --running_;
      cv_.notify_all();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
};

// reader1 holds the lock and a writer queues behind it. reader2 then arrives while the writer
// waits and must queue behind the writer instead of joining reader1. Once reader1 leaves, the
// writer runs, and reader2 reads 42.
TEST(AsyncRwLock, WaitingWriterHoldsBackALaterReader) {
  AsyncRwLock<int> lock(0);
  Gate release_first_reader;
  Journal journal;
  Tasks tasks;

  tasks.spawn([&]() -> Task<void> {
    auto guard = co_await lock.read();
    journal.add("reader1 in");
    co_await release_first_reader.wait();
    journal.add("reader1 out");
  });
  // Each journal wait ensures the previous task reached its point before the next one is spawned.
  journal.wait_for(1);

  tasks.spawn([&]() -> Task<void> {
    journal.add("writer waits");
    auto guard = co_await lock.write();
    *guard = 42;
    journal.add("writer wrote");
  });
  journal.wait_for(2);
  // The writer logs before its co_await, so the test also waits for the lock to count it as queued
  // before reader2 arrives.
  wait_until_queued(lock, 1);

  tasks.spawn([&]() -> Task<void> {
    journal.add("reader2 waits");
    auto guard = co_await lock.read();
    journal.add("reader2 saw " + std::to_string(*guard));
  });
  journal.wait_for(3);
  // Two waiters are now queued: the writer and reader2.
  wait_until_queued(lock, 2);

  release_first_reader.open();
  auto events = journal.wait_for(6);
  EXPECT_EQ(events, (std::vector<std::string>{"reader1 in", "writer waits", "reader2 waits",
                                               "reader1 out", "writer wrote", "reader2 saw 42"}));
}

// 64 readers each take the read lock and then park on a gate while holding it. If readers excluded
// each other, the count could not reach 64 and the promise would never be set.
TEST(AsyncRwLock, ReadersDoNotWaitForEachOther) {
  AsyncRwLock<int> lock(7);
  constexpr int kReaders = 64;
  Gate release;
  std::atomic<int> inside{0};
  std::promise<void> all_inside;
  Journal done;
  Tasks tasks;

  for (int i = 0; i < kReaders; ++i) {
    tasks.spawn([&]() -> Task<void> {
      auto guard = co_await lock.read();
      // ++ on the atomic returns the new value, so exactly one reader sees kReaders and sets the
      // promise once.
      if (++inside == kReaders) all_inside.set_value();
      co_await release.wait();
      done.add("out");
    });
  }
  // Every reader holds the lock at the same moment.
  all_inside.get_future().wait();
  EXPECT_EQ(inside.load(), kReaders);
  release.open();
  done.wait_for(kReaders);
}

// The second write lock can only be taken if the first task's guard was released when that task
// ended. It then reads the text the first task wrote.
TEST(AsyncRwLock, GuardOfAnEndingTaskFreesTheLock) {
  AsyncRwLock<std::string> lock;
  block_on([&]() -> Task<void> {
    auto guard = co_await lock.write();
    *guard = "held then dropped";
    co_return;  // the guard goes with the task's frame
  }());
  auto seen = block_on([&]() -> Task<std::string> {
    auto guard = co_await lock.write();
    co_return *guard;
  }());
  EXPECT_EQ(seen, "held then dropped");
}

// The writer holds the lock until its gate opens while three readers queue. After the release all
// three read 1 and hold the lock together.
TEST(AsyncRwLock, WriterAloneThenQueuedReadersTogether) {
  AsyncRwLock<int> lock(0);
  Gate release_writer;
  Gate release_readers;
  Journal journal;
  std::atomic<int> concurrent{0}, peak{0};
  Tasks tasks;
  tasks.spawn([&]() -> Task<void> {
    auto guard = co_await lock.write();
    journal.add("writer in");
    co_await release_writer.wait();
    *guard = 1;
  });
  journal.wait_for(1);
  for (int i = 0; i < 3; ++i) {
    tasks.spawn([&]() -> Task<void> {
      auto guard = co_await lock.read();
      int now = ++concurrent;
      int p = peak.load();
      // Lock-free maximum: on failure compare_exchange_weak reloads p, and the loop retries while
      // now is still larger.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      journal.add("reader saw " + std::to_string(*guard));
      co_await release_readers.wait();
      --concurrent;
      journal.add("reader out");
    });
  }
  release_writer.open();
  auto events = journal.wait_for(4);
  // No reader can log "out" before release_readers opens. Entries 1 to 3 are therefore the three
  // readers' reads, and each saw the writer's 1.
  EXPECT_EQ(events[1], "reader saw 1");
  EXPECT_EQ(events[3], "reader saw 1");
  // A peak of 3 shows that all three readers held the read lock at the same time.
  EXPECT_EQ(peak.load(), 3);
  release_readers.open();
  // Waits for the three "reader out" entries.
  journal.wait_for(7);
}

// A session is held exactly when the access token has a value, even an empty one. The crypto token
// does not affect the result.
TEST(AppAuthState, RequireSession) {
  struct Case {
    std::optional<std::string> access;
    std::optional<std::string> crypto;
    bool held;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},  // fresh state
      {std::string(""), std::nullopt, true},  // an empty text is a held token
      {std::nullopt, std::string("crypto"), false},  // only the access token counts
      {std::string("access"), std::string("crypto"), true},
  };
  for (const auto& c : cases) {
    auto state = halvern::state::AppAuthState::create();
    auto result = block_on([&]() -> Task<std::expected<void, std::string>> {
      {
        auto access = co_await state->access_token->write();
        *access = c.access;
      }
      {
        auto crypto = co_await state->crypto_token->write();
        *crypto = c.crypto;
      }
      auto result = co_await state->require_session();
      co_return result;
    }());
    EXPECT_EQ(result.has_value(), c.held);
    if (!c.held) {
      EXPECT_EQ(result.error(), "SESSION_EXPIRED");
    }
  }
}

}  // namespace
