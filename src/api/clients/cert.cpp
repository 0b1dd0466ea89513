/*
 * Fetches certificate records, passwords and files from the vendor under /app/certificado. Each id
 * is first turned into a percent-encoded path segment, and an id that cannot be one fails before
 * anything is sent. Every call hands get_and_read its URL and a reader for the body text. The
 * password request alone goes through crypto_client; the others use client.
 */
#include "api/clients/cert.hpp"

namespace halvern::api {

// Empty, "." and ".." are refused because as path segments they would vanish or step up a level in
// the URL.
std::expected<std::string, ApiError> certificado_id_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(ApiError::request("builder error: the certificate id is not a path segment"));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Letters, digits and - . _ ~ are copied as they are, and every other byte is written as %
    // plus two uppercase hex digits. For example, "a b/1" becomes "a%20b%2F1": space is 0x20, and
    // '/' is 0x2F, high nibble 2, low nibble F.
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<CertificadoStrippedDto>, ApiError>>
CertApiClient::get_certificados() const {
  std::string operation = "CertApiClient::get_certificados";
  std::string url = base_url + "/app/certificado";
  auto result = co_await get_and_read<std::vector<CertificadoStrippedDto>>(
      *client, std::move(operation), std::move(url), false,
      [](std::string text) { return read_certificado_stripped_dto_list(text); });
  co_return result;
}

boost::asio::awaitable<std::expected<CertificadoStrippedDto, ApiError>> CertApiClient::get_certificado(
    std::string id) const {
  auto segment = certificado_id_segment(id);
  if (!segment) co_return std::unexpected(segment.error());
  std::string operation = "CertApiClient::get_certificado";
  std::string url = base_url + "/app/certificado/" + *segment;
  auto result = co_await get_and_read<CertificadoStrippedDto>(
      *client, std::move(operation), std::move(url), false,
      [](std::string text) { return read_certificado_stripped_dto(text); });
  co_return result;
}

boost::asio::awaitable<std::expected<PasswordDto, ApiError>> CertApiClient::get_certificado_password(
    std::string id) const {
  auto segment = certificado_id_segment(id);
  if (!segment) co_return std::unexpected(segment.error());
  std::string operation = "CertApiClient::get_certificado_password";
  std::string url = base_url + "/app/certificado/" + *segment + "/password";
  auto result = co_await get_and_read<PasswordDto>(
      *crypto_client, std::move(operation), std::move(url), false,
      [](std::string text) { return read_password_dto(text); });
  co_return result;
}

boost::asio::awaitable<std::expected<std::string, ApiError>> CertApiClient::download_certificado_file(
    std::string id) const {
  auto segment = certificado_id_segment(id);
  if (!segment) co_return std::unexpected(segment.error());
  std::string operation = "CertApiClient::download_certificado_file";
  std::string url = base_url + "/app/certificado/" + *segment + "/file";
  // The flag passed to get_and_read is true only for this file download. The reader returns the
  // body unchanged, so any bytes come back as the file's contents without parsing.
  auto result = co_await get_and_read<std::string>(
      *client, std::move(operation), std::move(url), true, [](std::string bytes) { return std::expected<std::string, std::string>(std::move(bytes)); });
  co_return result;
}

}  // namespace halvern::api
