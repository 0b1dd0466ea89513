/*
 * Puts a PFX file's key-bearing certificate into the user's certificate store and removes
 * certificates by thumbprint. install reads the file, decodes it with the password, picks a
 * certificate with a key, computes its thumbprint, then adds the certificate with its key.
 * uninstall parses the thumbprint text, finds the certificate by that SHA-1 hash and deletes it.
 * Failures come back as message texts.
 */
#include "stores/local_cert.hpp"

#include "platform/nss/user_cert_store.hpp"
#include "stores/pfx_file.hpp"
#include "stores/thumbprint_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace halvern::stores {

namespace pkcs12 = platform::pkcs12;
using platform::nss::UserCertStore;

std::expected<std::string, std::string> LocalCertStore::install(const std::filesystem::path& path,
                                                                std::string_view password) {
  auto bytes = read_pfx_file(path);
  if (!bytes) return std::unexpected(bytes.error());

  auto temp_set = pkcs12::read_pfx(bytes->view(), password);
  bytes->wipe();  // the file holds the encrypted key: no longer needed once read
  if (!temp_set) return std::unexpected(fmt::format("PFXImportCertStore falhou: {}", temp_set.error()));
  spdlog::info("(LocalCertStore::install) PFX carregado no store temporário");

  auto store = UserCertStore::open();
  if (!store) return std::unexpected(fmt::format("CertOpenSystemStoreW falhou: {}", store.error()));

  const pkcs12::PfxCertificate* chosen = nullptr;
  // The first key-bearing certificate in the set's order wins; any later ones are ignored.
  for (const auto& cert : temp_set->certificates()) {
    if (cert.has_key()) {
      chosen = &cert;
      break;
    }
  }
  if (!chosen) return std::unexpected(std::string("Nenhum certificado com chave privada encontrado no PFX"));

  // The thumbprint is computed before anything is added, so a hash failure leaves the store
  // unchanged.
  auto print = thumbprint(*chosen);
  if (!print) return std::unexpected(std::string("Falha ao calcular thumbprint do certificado"));
  spdlog::info("(LocalCertStore::install) thumbprint={}", *print);

  std::expected<void, std::string> added;
  // A key that cannot be extracted is reported like a failed add, with the same message prefix.
  if (auto key = chosen->private_key_pkcs8(); key) {
    added = store->add_with_key(chosen->der(), key->view(), chosen->friendly_name());
  } else {
    added = std::unexpected(key.error());
  }
  if (!added) {
    spdlog::error("(LocalCertStore::install) CertAddCertificateContextToStore falhou: {}", added.error());
    return std::unexpected(fmt::format("CertAddCertificateContextToStore falhou: {}", added.error()));
  }
  spdlog::info("(LocalCertStore::install) certificado adicionado ao repositório MY");
  // Returns the thumbprint computed before the add, which the caller can later pass to uninstall.
  return *print;
}

std::expected<void, std::string> LocalCertStore::uninstall(std::string_view thumbprint) {
  // Text that does not parse as a thumbprint fails here, before the store is opened.
  auto hash = parse_thumbprint_text(thumbprint);
  if (!hash) return std::unexpected(hash.error());

  auto store = UserCertStore::open();
  if (!store) return std::unexpected(fmt::format("Falha ao abrir o repositório MY: {}", store.error()));

  auto found = store->find_by_sha1(*hash);
  if (!found) {
    return std::unexpected(
        fmt::format("Certificado com thumbprint '{}' não encontrado no repositório", thumbprint));
  }
  // The found certificate is moved into the delete call and is not used afterwards.
  if (auto deleted = store->delete_certificate(std::move(*found)); !deleted) {
    return std::unexpected(fmt::format("Falha ao remover certificado: {}", deleted.error()));
  }
  return {};
}

std::optional<std::string> LocalCertStore::thumbprint(const pkcs12::PfxCertificate& cert) {
  const auto hash = cert.sha1();
  // Without a hash there is no thumbprint, and install turns this into its own failure message.
  if (!hash) return std::nullopt;
  return to_thumbprint_text(*hash);
}

}  // namespace halvern::stores
