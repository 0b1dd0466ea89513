#pragma once
// Reading "sqlite:<path>" connection texts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvern::db {

inline constexpr std::string_view kInvalidConnectionText = "String de conexão SQLite inválida";
inline constexpr std::string_view kDatabaseFileName = "halvern.db";

// "sqlite:" followed by the database file's path in the configuration folder.
std::string database_connection_text(const std::filesystem::path& config_folder);

// The file path of a connection text: the text after a leading "sqlite://" or, failing that,
// "sqlite:", taken unchanged. The path is not percent-decoded and not cut at a "?", so that the
// pool opens exactly the file the schema step migrated, whatever the folder's name holds.
// Error: "String de conexão SQLite inválida" (no such prefix, an empty path, or a NUL byte).
std::expected<std::string, std::string> parse_connection_text(std::string_view text);

}  // namespace halvern::db
