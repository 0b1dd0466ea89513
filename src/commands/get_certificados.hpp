#pragma once
#include "api/records.hpp"
#include "commands/command_types.hpp"

#include <vector>

namespace halvern::commands {

// One certificate of the list the interface shows: the vendor's six fields and whether a row of
// the installed certificates holds its id.
struct CertificadoListItemDto {
  std::string id;
  std::string filename;
  std::string nome;
  std::string vencimento;
  std::string subject;
  api::CertificadoStrippedDtoCliente cliente;
  bool installed = false;
  bool operator==(const CertificadoListItemDto&) const = default;
};

// Compact JSON array; each element's keys in field order.
std::string to_json_text(const std::vector<CertificadoListItemDto>& list);

Outcome<std::vector<CertificadoListItemDto>> get_certificados_command(ApiClientRef api_client,
                                                                      DbClientRef db_client,
                                                                      AuthStateRef auth_state);
Outcome<std::vector<CertificadoListItemDto>> get_certificados(const api::ApiClient& api_client,
                                                              const db::DbClient& db_client);

}  // namespace halvern::commands
