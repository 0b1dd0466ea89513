/*
 * Callers get the fixed message, never the wrapped description.
 */
#include "db/db_error.hpp"

namespace halvern::db {

std::string to_string(const DbError& error) { return std::string(error.message()); }

}  // namespace halvern::db
