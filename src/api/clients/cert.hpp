#pragma once
// The certificates offered to the user: the list, one record, its password and its file.
#include "api/api_error.hpp"
#include "api/clients/session_request.hpp"
#include "api/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::api {

// The id as exactly one path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" written
// as %XX; an empty id, "." and ".." are refused.
std::expected<std::string, ApiError> certificado_id_segment(std::string_view id);

class CertApiClient {
 public:
  CertApiClient(std::string base_url, SessionClients clients)
      : base_url(std::move(base_url)),
        client(std::move(clients.client)),
        crypto_client(std::move(clients.crypto_client)) {}

  // GET /app/certificado
  boost::asio::awaitable<std::expected<std::vector<CertificadoStrippedDto>, ApiError>> get_certificados() const;
  // GET /app/certificado/{id}
  boost::asio::awaitable<std::expected<CertificadoStrippedDto, ApiError>> get_certificado(std::string id) const;
  // GET /app/certificado/{id}/password, with the crypto token
  boost::asio::awaitable<std::expected<PasswordDto, ApiError>> get_certificado_password(std::string id) const;
  // GET /app/certificado/{id}/file: the PKCS #12 file's bytes, unchecked
  boost::asio::awaitable<std::expected<std::string, ApiError>> download_certificado_file(std::string id) const;

  std::string base_url;
  std::shared_ptr<MiddlewareClient> client;
  std::shared_ptr<MiddlewareClient> crypto_client;
};

}  // namespace halvern::api
