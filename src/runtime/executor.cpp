#include "runtime/executor.hpp"

#include <algorithm>
#include <thread>

namespace halvern::runtime {

asio::thread_pool& pool() {
  // Never destroyed: tasks may still be running when the process ends, and there is no
  // shutdown procedure that would wait for them.
  static auto* instance = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *instance;
}

asio::thread_pool::executor_type executor() { return pool().get_executor(); }

}  // namespace halvern::runtime
