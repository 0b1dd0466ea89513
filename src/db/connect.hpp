#pragma once
// Opening the program's pool on the database file.
#include "db/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace halvern::db {

inline constexpr std::string_view kConnectFailed = "Falha ao conectar ao banco de dados SQLite";

// Reads the connection text ("sqlite:<path>"), opens the pool with `options` and its first
// connection (creating a missing file), and gives the pool. The error is the fatal text that
// stops the start: "String de conexão SQLite inválida" for an unreadable text, or
// "Falha ao conectar ao banco de dados SQLite: <SQLite's description>".
boost::asio::awaitable<std::expected<Pool, std::string>> connect_database(std::string connection_text,
                                                                         PoolOptions options = {});

}  // namespace halvern::db
