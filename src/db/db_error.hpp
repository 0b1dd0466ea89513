#pragma once
// The one error of the repositories. Whatever it wraps (pool, connection, statement, row
// decoding, a missing row, a failed protection of the refresh token), callers see only
// "Database Error"; the wrapped description is for the failing method's own log line.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace halvern::db {

inline constexpr std::string_view kDatabaseErrorText = "Database Error";

class DbError {
 public:
  explicit DbError(std::string description) : description_(std::move(description)) {}

  // Always "Database Error".
  std::string_view message() const { return kDatabaseErrorText; }
  // The wrapped description; write it to the log only.
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

std::string to_string(const DbError& error);

}  // namespace halvern::db

template <>
struct fmt::formatter<halvern::db::DbError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const halvern::db::DbError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
