#pragma once
// The current user's certificate store: the NSS shared database of user_db_location.hpp. An open
// store holds NSS open and the database's key slot; both are released when it is destroyed.
#include "platform/nss/nss_handles.hpp"
#include "platform/nss/nss_runtime.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern::platform::nss {

// A certificate found in the store; holds its reference until deleted or destroyed.
class StoredCertificate {
 public:
  explicit StoredCertificate(CertPtr cert) : cert_(std::move(cert)) {}

 private:
  friend class UserCertStore;
  CertPtr cert_;
};

class UserCertStore {
 public:
  // Opens the user's database (see acquire_nss_database); the error text on failure.
  static std::expected<UserCertStore, std::string> open();
  static std::expected<UserCertStore, std::string> open_at(const std::filesystem::path& dir);

  // Stores the private key (PKCS #8 PrivateKeyInfo, kept permanently in the key database) and the
  // certificate (DER) linked to it. A certificate already there with the same SHA-1 stays the one
  // copy, and a key already there is not stored twice. The nickname is the friendly name when there
  // is one, else the subject's common name, else the subject, made unique against other subjects.
  std::expected<void, std::string> add_with_key(std::span<const unsigned char> cert_der,
                                                std::span<const unsigned char> key_pkcs8,
                                                std::string_view friendly_name);

  // The certificate whose SHA-1 hash equals the given bytes, or none.
  std::optional<StoredCertificate> find_by_sha1(std::span<const unsigned char> hash);

  // Deletes the certificate only: its private key stays in the key database.
  std::expected<void, std::string> delete_certificate(StoredCertificate cert);

 private:
  UserCertStore(NssLease lease, SlotPtr slot) : lease_(std::move(lease)), slot_(std::move(slot)) {}

  NssLease lease_;  // declared first: released last, after every NSS reference of the store
  SlotPtr slot_;
};

}  // namespace halvern::platform::nss
