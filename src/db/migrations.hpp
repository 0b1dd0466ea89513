#pragma once
// The schema step that runs at start before anything else opens the database: it creates the
// configuration folder and a missing database file (in write-ahead-log mode), then applies the
// pending migrations, recording each in the table `schema_migrations`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace halvern::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // its SHA-384 digest is recorded: never edit a released text
};

// Versions 1, 2 and 3, in the order they are applied.
std::span<const Migration> migrations();

// The SHA-384 digest (48 bytes) of a migration's text, byte for byte.
std::string migration_checksum(std::string_view sql);

// Creates `config_folder` (with parents) and "halvern.db" in it when missing, and migrates the
// file. The error is the fatal text that stops the start.
// `list` is the program's own migrations; tests hand in altered lists.
std::expected<void, std::string> migrate_database(const std::filesystem::path& config_folder,
                                                  std::span<const Migration> list = migrations());

// The same, from resolving the configuration folder of the environment on.
std::expected<void, std::string> run_schema_step();

}  // namespace halvern::db
