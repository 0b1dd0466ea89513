#include "platform/nss/user_cert_store.hpp"

#include "platform/nss/nss_error.hpp"
#include "platform/nss/user_db_location.hpp"

#include <certdb.h>
#include <pk11pub.h>
#include <secerr.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace halvern::platform::nss {
namespace {

// NSS lists a slot's certificates object by object; a certificate added or deleted by another
// thread during the walk makes the listing come back short, so a certificate that is there is not
// found. Changes and look-ups of the process therefore take turns, as they do inside a store that
// locks itself.
std::mutex g_store_ops;

SECItem item_of(std::span<const unsigned char> bytes) {
  return SECItem{siBuffer, const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

std::string base_nickname(const CERTCertificate& cert, std::string_view friendly_name) {
  if (!friendly_name.empty()) return std::string(friendly_name);
  if (PortString cn{CERT_GetCommonName(&cert.subject)}; cn && *cn) return cn.get();
  if (cert.subjectName && *cert.subjectName) return cert.subjectName;
  return "certificate";
}

// NSS keeps one subject under one nickname; another subject already using the name gets " #2", ...
std::string unique_nickname(const CERTCertificate& cert, std::string_view friendly_name) {
  if (cert.isperm && cert.nickname) return cert.nickname;  // the same certificate is there already
  const std::string base = base_nickname(cert, friendly_name);
  std::string candidate = base;
  for (int n = 2; SEC_CertNicknameConflict(candidate.c_str(), &cert.derSubject, cert.dbhandle); ++n) {
    candidate = base + " #" + std::to_string(n);
  }
  return candidate;
}

// The key database derives a key's id from its public value; handing the certificate's own public
// value over makes the id the one NSS looks for when it links the certificate to the key.
SECItem* public_value_of(SECKEYPublicKey* key) {
  if (!key) return nullptr;
  switch (key->keyType) {
    case rsaKey: return &key->u.rsa.modulus;
    case ecKey: return &key->u.ec.publicValue;
    case dsaKey: return &key->u.dsa.publicValue;
    default: return nullptr;
  }
}

}  // namespace

std::expected<UserCertStore, std::string> UserCertStore::open() { return open_at(user_nss_database_dir()); }

std::expected<UserCertStore, std::string> UserCertStore::open_at(const std::filesystem::path& dir) {
  auto lease = acquire_nss_database(dir);
  if (!lease) return std::unexpected(lease.error());
  SlotPtr slot(PK11_GetInternalKeySlot());
  if (!slot) return std::unexpected(last_nss_error_text());
  return UserCertStore(std::move(*lease), std::move(slot));
}

std::expected<void, std::string> UserCertStore::add_with_key(std::span<const unsigned char> cert_der,
                                                             std::span<const unsigned char> key_pkcs8,
                                                             std::string_view friendly_name) {
  if (cert_der.size() > UINT_MAX || key_pkcs8.size() > UINT_MAX) {
    PORT_SetError(SEC_ERROR_INPUT_LEN);
    return std::unexpected(last_nss_error_text());
  }
  if (PK11_NeedLogin(slot_.get()) && !PK11_IsLoggedIn(slot_.get(), nullptr) &&
      PK11_Authenticate(slot_.get(), PR_TRUE, nullptr) != SECSuccess) {
    return std::unexpected(last_nss_error_text());
  }

  std::lock_guard turn(g_store_ops);
  SECItem der = item_of(cert_der);
  CertPtr cert(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE));
  if (!cert) return std::unexpected(last_nss_error_text());
  const std::string nickname = unique_nickname(*cert, friendly_name);

  if (PrivateKeyPtr existing{PK11_FindKeyByDERCert(slot_.get(), cert.get(), nullptr)}; !existing) {
    PublicKeyPtr public_key(CERT_ExtractPublicKey(cert.get()));
    SECItem key_item = item_of(key_pkcs8);
    SECItem nick_item{siAsciiString, reinterpret_cast<unsigned char*>(const_cast<char*>(nickname.data())),
                      static_cast<unsigned int>(nickname.size())};
    SECKEYPrivateKey* imported = nullptr;
    if (PK11_ImportDERPrivateKeyInfoAndReturnKey(slot_.get(), &key_item, &nick_item,
                                                 public_value_of(public_key.get()), PR_TRUE, PR_TRUE,
                                                 KU_ALL, &imported, nullptr) != SECSuccess) {
      return std::unexpected(last_nss_error_text());
    }
    PrivateKeyPtr release_imported(imported);
  }

  if (PK11_ImportCert(slot_.get(), cert.get(), CK_INVALID_HANDLE, nickname.c_str(), PR_FALSE) != SECSuccess) {
    return std::unexpected(last_nss_error_text());
  }
  return {};
}

std::optional<StoredCertificate> UserCertStore::find_by_sha1(std::span<const unsigned char> hash) {
  if (hash.size() != 20) return std::nullopt;
  std::lock_guard turn(g_store_ops);
  CertListPtr list(PK11_ListCertsInSlot(slot_.get()));
  if (!list) return std::nullopt;
  for (CERTCertListNode* node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
       node = CERT_LIST_NEXT(node)) {
    unsigned char digest[20];
    if (PK11_HashBuf(SEC_OID_SHA1, digest, node->cert->derCert.data,
                     static_cast<PRInt32>(node->cert->derCert.len)) != SECSuccess) {
      continue;
    }
    if (std::memcmp(digest, hash.data(), sizeof digest) == 0) {
      return StoredCertificate(CertPtr(CERT_DupCertificate(node->cert)));
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> UserCertStore::delete_certificate(StoredCertificate cert) {
  std::lock_guard turn(g_store_ops);
  if (SEC_DeletePermCertificate(cert.cert_.get()) != SECSuccess) return std::unexpected(last_nss_error_text());
  return {};
}

}  // namespace halvern::platform::nss
