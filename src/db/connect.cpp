#include "db/connect.hpp"

#include "db/connection_text.hpp"

namespace halvern::db {

boost::asio::awaitable<std::expected<Pool, std::string>> connect_database(std::string connection_text,
                                                                         PoolOptions options) {
  auto path = parse_connection_text(connection_text);
  if (!path) co_return std::unexpected(path.error());
  // Awaitables are made in a statement of their own: g++ 12 mishandles temporaries that live
  // inside a co_await expression.
  auto opening = run_blocking([path = std::move(*path), options]() { return Pool::open(path, options); });
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::unexpected(std::string(kConnectFailed) + ": " + pool.error());
  co_return std::move(*pool);
}

}  // namespace halvern::db
