/*
 * Builds a password-protected PKCS #12 bundle in memory: a new P-256 key signs its own X.509 v3
 * certificate, and both are packed and DER-encoded into a byte string. The unique_ptr aliases free
 * the key, certificate and bundle on every return, and each checked failure returns a short error
 * message.
 */
#include "pkcs12_maker.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace halvern::dev_vendor {
namespace {

// Adapts an OpenSSL free function as a unique_ptr deleter.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

}  // namespace

std::expected<std::string, std::string> make_pkcs12(const std::string& common_name,
                                                    const std::string& organisation,
                                                    const std::string& password) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("key generation failed");
  CertPtr cert(X509_new());
  // Versions count from zero, so 2 marks an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial below 2^63, so it fits in eight bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting validity an hour back lets verifiers with slightly slow clocks accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(organisation.c_str()), -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return std::unexpected("signing failed");

  // The zero arguments leave algorithms and iteration counts to OpenSSL's defaults, and the common
  // name becomes the friendly name.
  P12Ptr p12(PKCS12_create(password.c_str(), common_name.c_str(), key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  if (!p12) return std::unexpected("PKCS #12 creation failed");
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS12 allocates the buffer, which is copied into the string and then
  // freed.
  const int length = i2d_PKCS12(p12.get(), &der);
  if (length <= 0) return std::unexpected("PKCS #12 encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace halvern::dev_vendor
