#pragma once
// PKCS #12 test files made at run time: keys and certificates by the openssl command, files by the
// openssl command where it can make them, else assembled with libcrypto in the bag order a test needs.
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvern::test {

// Runs a shell command; its standard output, or an empty text and a failed assertion when it exits
// non-zero (unless a failure is expected, as of certutil -K on a database without keys).
std::string run_command(const std::string& command, bool may_fail = false);
std::string shell_quote(const std::string& text);

// scrypt's cost parameters.
struct ScryptCost {
  std::uint64_t n, r, p;
};

// Rewrites a PBES2-over-scrypt algorithm to state `claimed` in place of the cost it was made with,
// and with `keyfunc_oid` a key function of that OID in place of scrypt: the file then asks for work
// that making it never did.
void restate_scrypt(X509_ALGOR* pbes2, ScryptCost claimed, const char* keyfunc_oid = nullptr);

struct CertFiles {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
  std::string subject_cn;
};

class PfxFixtures {
 public:
  explicit PfxFixtures(std::filesystem::path dir);

  // A key pair and certificate; self-signed without an issuer.
  CertFiles make_cert(const std::string& name, const std::string& key_alg, const CertFiles* issuer = nullptr,
                      bool is_ca = false);
  // openssl pkcs12 -export of the certificate with its key (first) and extra certificates.
  std::filesystem::path export_pfx(const std::string& name, const CertFiles& keyed,
                                   const std::vector<CertFiles>& extra, const std::string& password,
                                   const std::string& friendly_name, bool legacy);
  // openssl pkcs12 -export -nokeys of the certificates.
  std::filesystem::path export_pfx_without_keys(const std::string& name, const std::vector<CertFiles>& certs,
                                                const std::string& password);

  struct Bag {
    const CertFiles* cert;
    bool with_key;
    std::string friendly_name;
  };
  // A PFX whose certificate bags come in the given order, followed by the key bags of those marked.
  std::filesystem::path assemble_pfx(const std::string& name, const std::vector<Bag>& bags,
                                     const std::string& password);

  // The certificate in the clear and its key shrouded with PBES2 over scrypt and AES-256-CBC, no
  // MAC. The key is encrypted with `made_with`; `claimed` and `keyfunc_oid` restate the algorithm
  // afterwards (restate_scrypt).
  std::filesystem::path assemble_scrypt_pfx(const std::string& name, const CertFiles& keyed,
                                            const std::string& password, ScryptCost made_with,
                                            std::optional<ScryptCost> claimed = std::nullopt,
                                            const char* keyfunc_oid = nullptr);

  // SHA-1 fingerprint of a PEM certificate as openssl prints it, colons removed.
  static std::string fingerprint(const std::filesystem::path& pem);

 private:
  std::filesystem::path dir_;
};

}  // namespace halvern::test
