#pragma once
// A PKCS #12 (PFX) file read into memory: its certificates in the order of the file's bags, each
// marked whether a private key of the same file belongs to it. Nothing of it is stored anywhere;
// the set is gone, keys included, when it is destroyed.
#include "platform/pkcs12/secure_bytes.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::platform::pkcs12 {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

class PfxCertificate {
 public:
  PfxCertificate(X509Ptr cert, std::vector<unsigned char> der, std::string friendly_name);

  std::span<const unsigned char> der() const { return der_; }
  // The friendlyName attribute of the certificate's bag, else of its key's bag; empty when neither has one.
  const std::string& friendly_name() const;
  bool has_key() const { return key_ != nullptr; }
  // SHA-1 of the DER encoding; none when the digest cannot be computed.
  std::optional<std::array<unsigned char, 20>> sha1() const;
  // The certificate's private key as an unencrypted PKCS #8 PrivateKeyInfo, in a buffer that is
  // wiped when released. Only for a certificate that has a key.
  std::expected<SecureBytes, std::string> private_key_pkcs8() const;

 private:
  friend class PfxReader;
  X509Ptr cert_;
  std::vector<unsigned char> der_;
  std::string friendly_name_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string key_friendly_name_;
};

class PfxTempSet {
 public:
  const std::vector<PfxCertificate>& certificates() const { return certificates_; }

 private:
  friend class PfxReader;
  std::vector<PfxCertificate> certificates_;
};

// Reads the file's bytes with its password (UTF-8; OpenSSL turns it into the BMPString that PKCS #12
// derives its keys from). Files of OpenSSL 3's default form (AES-256, PBKDF2) and of the legacy form
// (RC2-40, 3DES) are both read. A wrong password, a damaged file or one that is not PKCS #12 give the
// error text of the failure.
std::expected<PfxTempSet, std::string> read_pfx(std::span<const unsigned char> pfx, std::string_view password);

}  // namespace halvern::platform::pkcs12
