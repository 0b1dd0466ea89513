/*
 * Builds the certificate list the interface shows, after require_session succeeds. The vendor's
 * offered certificates are fetched, and the ids of installed rows are read from the database. Each
 * offered certificate is copied into a list item, flagged installed when its id is among those
 * rows. to_json_text writes such a list as a compact JSON array.
 */
#include "commands/get_certificados.hpp"

#include <unordered_set>

namespace halvern::commands {

// Each element opens with {"id": and is closed by the installed literal's brace. Commas go only
// between elements, so an empty list gives "[]".
std::string to_json_text(const std::vector<CertificadoListItemDto>& list) {
  std::string out;
  out.reserve(list.size() * 256 + 2);
  out.push_back('[');
  bool first = true;
  for (const auto& item : list) {
    if (!first) out.push_back(',');
    first = false;
    out += R"({"id":)";
    api::append_json(out, item.id);
    out += R"(,"filename":)";
    api::append_json(out, item.filename);
    out += R"(,"nome":)";
    api::append_json(out, item.nome);
    out += R"(,"vencimento":)";
    api::append_json(out, item.vencimento);
    out += R"(,"subject":)";
    api::append_json(out, item.subject);
    out += R"(,"cliente":)";
    api::append_json(out, item.cliente);
    out += item.installed ? R"(,"installed":true})" : R"(,"installed":false})";
  }
  out.push_back(']');
  return out;
}

Outcome<std::vector<CertificadoListItemDto>> get_certificados(const api::ApiClient& api_client,
                                                              const db::DbClient& db_client) {
  auto offered = co_await api_client.cert.get_certificados();
  if (!offered) co_return std::unexpected(api::to_string(offered.error()));

  // Read even for an empty list; a failure drops the vendor's list: no partial answer.
  auto installed_ids = co_await db_client.cert_instalado_repo.get_installed_cert_ids();
  if (!installed_ids) co_return std::unexpected(db::to_string(installed_ids.error()));

  // Installed ids become a set, so duplicate rows collapse and each lookup is by exact id.
  const std::unordered_set<std::string> installed(std::make_move_iterator(installed_ids->begin()),
                                                  std::make_move_iterator(installed_ids->end()));
  std::vector<CertificadoListItemDto> list;
  list.reserve(offered->size());
  // Fields are moved out of the vendor's list, which is not used again; the vendor's order is
  // kept.
  for (auto& cert : *offered) {
    const bool is_installed = installed.contains(cert.id);
    list.push_back(CertificadoListItemDto{std::move(cert.id), std::move(cert.filename), std::move(cert.nome),
                                          std::move(cert.vencimento), std::move(cert.subject),
                                          std::move(cert.cliente), is_installed});
  }
  co_return list;
}

Outcome<std::vector<CertificadoListItemDto>> get_certificados_command(ApiClientRef api_client,
                                                                      DbClientRef db_client,
                                                                      AuthStateRef auth_state) {
  auto session = co_await auth_state->require_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto result = co_await get_certificados(*api_client, *db_client);
  co_return result;
}

}  // namespace halvern::commands
