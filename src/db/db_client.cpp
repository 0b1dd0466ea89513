/*
 * Both repositories are built from the same pool given here.
 */
#include "db/db_client.hpp"

namespace halvern::db {

DbClient::DbClient(Pool pool) : auth_session_repo(pool), cert_instalado_repo(pool) {}

}  // namespace halvern::db
