#pragma once
// A reply channel for tests: keeps the first answer and lets the test wait for it.
#include "shell/ipc.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace halvern::testing {

struct Answer {
  bool resolved;  // true: fulfilled; false: rejected
  std::string json_text;
  bool operator==(const Answer&) const = default;
};

class RecordingReply final : public shell::ReplyChannel {
 public:
  void resolve(std::string json_text) override { record({true, std::move(json_text)}); }
  void reject(std::string json_text) override { record({false, std::move(json_text)}); }

  // Waits for the answer; nullopt when none came within the deadline.
  std::optional<Answer> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, deadline, [&] { return answer_.has_value(); });
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void record(Answer answer) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) answer_ = std::move(answer);
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

}  // namespace halvern::testing
