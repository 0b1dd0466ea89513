#pragma once
// The records that the vendor API and the interface exchange with the core. Read leniently
// (object or array form, unknown keys ignored) and written strictly (compact, keys in field order).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::api {

struct SignInDto {
  std::string login;
  std::string password;
  std::string orgCodigo;
  bool operator==(const SignInDto&) const = default;
};

struct TokensDto {
  std::string accessToken;
  std::string refreshToken;
  std::string cryptoToken;
  bool operator==(const TokensDto&) const = default;
};

struct AppUserDto {
  std::string id;
  bool ativo = false;
  std::string nome;
  std::string login;
  std::string orgId;
  bool redefinirSenhaNoLogin = false;
  bool operator==(const AppUserDto&) const = default;
};

struct PasswordDto {
  std::string password;
  bool operator==(const PasswordDto&) const = default;
};

struct RefreshTokenDto {
  std::string refreshToken;
  bool operator==(const RefreshTokenDto&) const = default;
};

struct CertificadoStrippedDtoCliente {
  std::optional<std::string> codigo;
  std::string nomeRazaoSocial;
  bool operator==(const CertificadoStrippedDtoCliente&) const = default;
};

struct CertificadoStrippedDto {
  std::string id;
  std::string filename;
  std::string nome;
  std::string vencimento;
  std::string subject;
  CertificadoStrippedDtoCliente cliente;
  bool operator==(const CertificadoStrippedDto&) const = default;
};

struct Claims {
  std::int64_t exp = 0;
  bool operator==(const Claims&) const = default;
};

// Readers of whole JSON texts (vendor answers, a token's decoded payload). The error is the JSON
// reader's message.
std::expected<TokensDto, std::string> read_tokens_dto(std::string_view text);
std::expected<AppUserDto, std::string> read_app_user_dto(std::string_view text);
std::expected<PasswordDto, std::string> read_password_dto(std::string_view text);
std::expected<CertificadoStrippedDto, std::string> read_certificado_stripped_dto(std::string_view text);
std::expected<std::vector<CertificadoStrippedDto>, std::string> read_certificado_stripped_dto_list(
    std::string_view text);
std::expected<CertificadoStrippedDtoCliente, std::string> read_certificado_stripped_dto_cliente(
    std::string_view text);
std::expected<Claims, std::string> read_claims(std::string_view text);

// The argument `dto` of sign_in_command, as the calling convention hands it over.
std::expected<SignInDto, std::string> sign_in_dto_from_json(const nlohmann::json& value);

// Compact JSON text, keys in field order; an absent `codigo` is written as null.
std::string to_json_text(const SignInDto& dto);
std::string to_json_text(const PasswordDto& dto);
std::string to_json_text(const RefreshTokenDto& dto);
std::string to_json_text(const AppUserDto& dto);
std::string to_json_text(const CertificadoStrippedDtoCliente& dto);

// Appends the compact text to `out`, for callers that write a record inside a larger value
// (the certificate list element writes the six fields of a certificate and its client).
void append_json(std::string& out, std::string_view text_value);  // a JSON string with escapes
void append_json(std::string& out, const CertificadoStrippedDtoCliente& dto);
void append_json(std::string& out, const AppUserDto& dto);

}  // namespace halvern::api
