#pragma once
// The program's way into its database: both repositories on one shared pool.
#include "db/pool.hpp"
#include "db/repositories/auth_session.hpp"
#include "db/repositories/cert_instalado.hpp"

namespace halvern::db {

struct DbClient {
  explicit DbClient(Pool pool);

  AuthSessionRepository auth_session_repo;
  CertInstaladoRepository cert_instalado_repo;
};

}  // namespace halvern::db
