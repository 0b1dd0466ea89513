#include "db/blocking.hpp"

namespace halvern::db {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a pool's last handle may be dropped on one of these threads.
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace halvern::db
