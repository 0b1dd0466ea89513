/*
 * Builds the "sqlite:<path>" text for the database file in a configuration folder, and reads the
 * path back out of such texts.
 */
#include "db/connection_text.hpp"

namespace halvern::db {

std::string database_connection_text(const std::filesystem::path& config_folder) {
  return "sqlite:" + (config_folder / kDatabaseFileName).string();
}

std::expected<std::string, std::string> parse_connection_text(std::string_view text) {
  std::string_view path;
  if (text.starts_with("sqlite://")) {
    path = text.substr(9);
  } else if (text.starts_with("sqlite:")) {
    path = text.substr(7);
  } else {
    return std::unexpected(std::string(kInvalidConnectionText));
  }
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kInvalidConnectionText));
  }
  return std::string(path);
}

}  // namespace halvern::db
