// The strict record reader with every record the vendor API answers with, and the sign-in record as
// the page hands it over. Each input is read as every record; a record that reads is written back and
// must read again to the same value (the writer is strict, the reader lenient).
#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "util/json_record.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

namespace {

using namespace halvern;
using fuzz::require;

template <typename R, typename Read>
void round_trip(const std::expected<R, std::string>& first, Read read, const char* property) {
  if (!first) return;
  const auto again = read(api::to_json_text(*first));
  require(again && *again == *first, property);
}

std::string list_text(const std::vector<api::CertificadoStrippedDto>& list) {
  std::string out = "[";
  for (const auto& dto : list) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    api::append_json(out, dto.id);
    out += ",\"filename\":";
    api::append_json(out, dto.filename);
    out += ",\"nome\":";
    api::append_json(out, dto.nome);
    out += ",\"vencimento\":";
    api::append_json(out, dto.vencimento);
    out += ",\"subject\":";
    api::append_json(out, dto.subject);
    out += ",\"cliente\":";
    api::append_json(out, dto.cliente);
    out += '}';
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  (void)util::json::parse(text);
  (void)api::read_tokens_dto(text);
  (void)api::read_claims(text);
  (void)api::read_certificado_stripped_dto(text);
  round_trip(api::read_app_user_dto(text), api::read_app_user_dto, "an AppUserDto reads back as written");
  round_trip(api::read_password_dto(text), api::read_password_dto, "a PasswordDto reads back as written");
  round_trip(api::read_certificado_stripped_dto_cliente(text), api::read_certificado_stripped_dto_cliente,
             "a CertificadoStrippedDtoCliente reads back as written");

  if (const auto list = api::read_certificado_stripped_dto_list(text)) {
    const auto again = api::read_certificado_stripped_dto_list(list_text(*list));
    require(again && *again == *list, "a CertificadoStrippedDto list reads back as written");
  }

  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    if (const auto dto = api::sign_in_dto_from_json(value)) {
      const auto written = nlohmann::json::parse(api::to_json_text(*dto), nullptr, false);
      require(!written.is_discarded(), "a SignInDto is written as JSON");
      const auto again = api::sign_in_dto_from_json(written);
      require(again && *again == *dto, "a SignInDto reads back as written");
    }
  }
  return 0;
}
