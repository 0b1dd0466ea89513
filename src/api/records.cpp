/*
 * Reads and writes the API records: each reader parses the text into a Node and hands it to
 * read_record with a constexpr table that gives, for every JSON key, a flag and a function storing
 * that key's value in the record. Writers build compact JSON by hand, key by key, escaping string
 * values through append_json. Nested records reuse the same tables and writers, so a client inside
 * a certificate is read and written exactly like a standalone one.
 */
#include "api/records.hpp"

#include "util/json_record.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace halvern::api {
namespace {

namespace json = util::json;
using json::FieldSpec;
using json::Node;
using Status = std::expected<void, std::string>;

// The member pointer is a template argument, so each field gets its own plain function whose
// address fits a constexpr FieldSpec table; a read error is returned and leaves the member
// unchanged.
template <auto Member>
Status text_field(Node& value, auto& record) {
  auto text = json::read_text(value);
  if (!text) return std::unexpected(text.error());
  record.*Member = std::move(*text);
  return {};
}

template <auto Member>
Status bool_field(Node& value, auto& record) {
  auto flag = json::read_bool(value);
  if (!flag) return std::unexpected(flag.error());
  record.*Member = *flag;
  return {};
}

// codigo keeps whatever optional read_optional_text yields, so it can be absent while
// nomeRazaoSocial must be text.
Status codigo_field(Node& value, CertificadoStrippedDtoCliente& record) {
  auto text = json::read_optional_text(value);
  if (!text) return std::unexpected(text.error());
  record.codigo = std::move(*text);
  return {};
}

// exp takes a 64-bit integer through read_i64, matching Claims::exp.
Status exp_field(Node& value, Claims& record) {
  auto exp = json::read_i64(value);
  if (!exp) return std::unexpected(exp.error());
  record.exp = *exp;
  return {};
}

constexpr std::array<FieldSpec<SignInDto>, 3> kSignInFields{{
    {"login", false, &text_field<&SignInDto::login>},
    {"password", false, &text_field<&SignInDto::password>},
    {"orgCodigo", false, &text_field<&SignInDto::orgCodigo>},
}};

constexpr std::array<FieldSpec<TokensDto>, 3> kTokensFields{{
    {"accessToken", false, &text_field<&TokensDto::accessToken>},
    {"refreshToken", false, &text_field<&TokensDto::refreshToken>},
    {"cryptoToken", false, &text_field<&TokensDto::cryptoToken>},
}};

constexpr std::array<FieldSpec<AppUserDto>, 6> kAppUserFields{{
    {"id", false, &text_field<&AppUserDto::id>},
    {"ativo", false, &bool_field<&AppUserDto::ativo>},
    {"nome", false, &text_field<&AppUserDto::nome>},
    {"login", false, &text_field<&AppUserDto::login>},
    {"orgId", false, &text_field<&AppUserDto::orgId>},
    {"redefinirSenhaNoLogin", false, &bool_field<&AppUserDto::redefinirSenhaNoLogin>},
}};

constexpr std::array<FieldSpec<PasswordDto>, 1> kPasswordFields{{
    {"password", false, &text_field<&PasswordDto::password>},
}};

// codigo is the only entry in these tables whose flag is true, and the only one with an optional
// member.
constexpr std::array<FieldSpec<CertificadoStrippedDtoCliente>, 2> kClienteFields{{
    {"codigo", true, &codigo_field},
    {"nomeRazaoSocial", false, &text_field<&CertificadoStrippedDtoCliente::nomeRazaoSocial>},
}};

// The nested object is read with kClienteFields under its own record name, and its error is passed
// up unchanged.
Status cliente_field(Node& value, CertificadoStrippedDto& record) {
  auto cliente = json::read_record(value, "CertificadoStrippedDtoCliente", kClienteFields);
  if (!cliente) return std::unexpected(cliente.error());
  record.cliente = std::move(*cliente);
  return {};
}

constexpr std::array<FieldSpec<CertificadoStrippedDto>, 6> kCertificadoFields{{
    {"id", false, &text_field<&CertificadoStrippedDto::id>},
    {"filename", false, &text_field<&CertificadoStrippedDto::filename>},
    {"nome", false, &text_field<&CertificadoStrippedDto::nome>},
    {"vencimento", false, &text_field<&CertificadoStrippedDto::vencimento>},
    {"subject", false, &text_field<&CertificadoStrippedDto::subject>},
    {"cliente", false, &cliente_field},
}};

constexpr std::array<FieldSpec<Claims>, 1> kClaimsFields{{
    {"exp", false, &exp_field},
}};

// A text that does not parse fails with the parser's message before any field is read.
template <typename R, std::size_t N>
std::expected<R, std::string> read_text_record(std::string_view text, std::string_view name,
                                               const std::array<FieldSpec<R>, N>& fields) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  return json::read_record(*tree, name, fields);
}

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // keys are our own ASCII names
  out += "\":";
}

}  // namespace

std::expected<TokensDto, std::string> read_tokens_dto(std::string_view text) {
  return read_text_record(text, "TokensDto", kTokensFields);
}
std::expected<AppUserDto, std::string> read_app_user_dto(std::string_view text) {
  return read_text_record(text, "AppUserDto", kAppUserFields);
}
std::expected<PasswordDto, std::string> read_password_dto(std::string_view text) {
  return read_text_record(text, "PasswordDto", kPasswordFields);
}
std::expected<CertificadoStrippedDto, std::string> read_certificado_stripped_dto(std::string_view text) {
  return read_text_record(text, "CertificadoStrippedDto", kCertificadoFields);
}
std::expected<CertificadoStrippedDtoCliente, std::string> read_certificado_stripped_dto_cliente(
    std::string_view text) {
  return read_text_record(text, "CertificadoStrippedDtoCliente", kClienteFields);
}
std::expected<Claims, std::string> read_claims(std::string_view text) {
  return read_text_record(text, "Claims", kClaimsFields);
}

std::expected<std::vector<CertificadoStrippedDto>, std::string> read_certificado_stripped_dto_list(
    std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error());
  // Every element is read with the same table as a single certificate.
  return json::read_list<CertificadoStrippedDto>(*tree, [](Node& item) {
    return json::read_record(item, "CertificadoStrippedDto", kCertificadoFields);
  });
}

// A value already held as nlohmann::json is turned into a Node and then read by the same table as
// text input, so both routes apply the same rules.
std::expected<SignInDto, std::string> sign_in_dto_from_json(const nlohmann::json& value) {
  auto tree = json::from_value(value);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json::read_record(*tree, "SignInDto", kSignInFields);
}

void append_json(std::string& out, std::string_view text_value) {
  // Compact output (indent -1), non-ASCII bytes kept as they are, and invalid UTF-8 replaced by
  // U+FFFD instead of throwing; the text a"b is written with surrounding quotes and the inner
  // quote escaped with a backslash.
  out += nlohmann::json(text_value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json(std::string& out, const CertificadoStrippedDtoCliente& dto) {
  out += '{';
  append_key(out, "codigo");
  // With codigo absent and nomeRazaoSocial X the output is {"codigo":null,"nomeRazaoSocial":"X"}.
  if (dto.codigo) {
    append_json(out, *dto.codigo);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "nomeRazaoSocial");
  append_json(out, dto.nomeRazaoSocial);
  out += '}';
}

void append_json(std::string& out, const AppUserDto& dto) {
  out += '{';
  append_key(out, "id");
  append_json(out, dto.id);
  out += ',';
  append_key(out, "ativo");
  // Booleans are written as bare true or false, not as strings.
  out += dto.ativo ? "true" : "false";
  out += ',';
  append_key(out, "nome");
  append_json(out, dto.nome);
  out += ',';
  append_key(out, "login");
  append_json(out, dto.login);
  out += ',';
  append_key(out, "orgId");
  append_json(out, dto.orgId);
  out += ',';
  append_key(out, "redefinirSenhaNoLogin");
  out += dto.redefinirSenhaNoLogin ? "true" : "false";
  out += '}';
}

std::string to_json_text(const SignInDto& dto) {
  // For login a, password b and orgCodigo c this gives
  // {"login":"a","password":"b","orgCodigo":"c"}, with no spaces.
  std::string out = "{";
  append_key(out, "login");
  append_json(out, dto.login);
  out += ',';
  append_key(out, "password");
  append_json(out, dto.password);
  out += ',';
  append_key(out, "orgCodigo");
  append_json(out, dto.orgCodigo);
  out += '}';
  return out;
}

std::string to_json_text(const PasswordDto& dto) {
  std::string out = "{";
  append_key(out, "password");
  append_json(out, dto.password);
  out += '}';
  return out;
}

std::string to_json_text(const RefreshTokenDto& dto) {
  std::string out = "{";
  append_key(out, "refreshToken");
  append_json(out, dto.refreshToken);
  out += '}';
  return out;
}

std::string to_json_text(const AppUserDto& dto) {
  // Delegates to append_json so a user written alone matches one written inside a larger value.
  std::string out;
  append_json(out, dto);
  return out;
}

std::string to_json_text(const CertificadoStrippedDtoCliente& dto) {
  std::string out;
  append_json(out, dto);
  return out;
}

}  // namespace halvern::api
