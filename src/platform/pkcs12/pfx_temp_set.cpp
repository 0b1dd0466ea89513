#include "platform/pkcs12/pfx_temp_set.hpp"

#include "platform/pkcs12/key_derivation_cost.hpp"
#include "platform/pkcs12/openssl_error.hpp"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <climits>
#include <cstring>
#include <utility>

namespace halvern::platform::pkcs12 {
namespace {

// Legacy PFX files (RC2-40, 3DES) need the legacy provider; loading it explicitly switches off the
// implicit default provider, so both are loaded, once, for the life of the process. OpenSSL's exit
// clean-up leaves providers loaded by hand in place, so they are unloaded at exit; this object is
// made after OpenSSL has set up its own clean-up, so its destructor runs before it.
class LoadedProviders {
 public:
  LoadedProviders()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), default_(OSSL_PROVIDER_load(nullptr, "default")) {
    ERR_clear_error();  // a missing legacy module only shows later, on a legacy file
  }
  ~LoadedProviders() {
    if (default_) OSSL_PROVIDER_unload(default_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
  }
  LoadedProviders(const LoadedProviders&) = delete;
  LoadedProviders& operator=(const LoadedProviders&) = delete;

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

void load_providers() { static const LoadedProviders providers; }

struct Pkcs12Free {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct AuthSafesFree {
  void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using AuthSafesPtr = std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

std::string friendly_name_of(const PKCS12_SAFEBAG* bag) {
  char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
  if (!name) return {};
  std::string text(name);
  OPENSSL_free(name);
  return text;
}

// Nested safe-contents bags are legal but never deep in real files; the bound keeps a hostile file
// from recursing without end.
constexpr int kMaxBagDepth = 8;

}  // namespace

PfxCertificate::PfxCertificate(X509Ptr cert, std::vector<unsigned char> der, std::string friendly_name)
    : cert_(std::move(cert)), der_(std::move(der)), friendly_name_(std::move(friendly_name)) {}

const std::string& PfxCertificate::friendly_name() const {
  return friendly_name_.empty() ? key_friendly_name_ : friendly_name_;
}

std::optional<std::array<unsigned char, 20>> PfxCertificate::sha1() const {
  std::array<unsigned char, 20> hash{};
  unsigned int len = 0;
  if (X509_digest(cert_.get(), EVP_sha1(), hash.data(), &len) != 1 || len != hash.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return hash;
}

std::expected<SecureBytes, std::string> PfxCertificate::private_key_pkcs8() const {
  if (!key_) return std::unexpected(std::string("no private key"));
  // The PrivateKeyInfo structure wipes its key octets when freed.
  P8Ptr p8(EVP_PKEY2PKCS8(key_.get()));
  if (!p8) return std::unexpected(take_openssl_error_text());
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return std::unexpected(take_openssl_error_text());
  SecureBytes out(static_cast<std::size_t>(len));
  unsigned char* cursor = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &cursor) != len) return std::unexpected(take_openssl_error_text());
  return out;
}

class PfxReader {
 public:
  PfxReader(const char* pass, int pass_len) : pass_(pass), pass_len_(pass_len) {}

  bool read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    if (depth > kMaxBagDepth) {
      ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
      return false;
    }
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
          const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
          if (!p8 || !add_key(EVP_PKCS82PKEY(p8), bag)) return false;
          break;
        }
        case NID_pkcs8ShroudedKeyBag: {
          const X509_ALGOR* algorithm = nullptr;
          if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag)) X509_SIG_get0(shrouded, &algorithm, nullptr);
          if (!pbe_rounds_acceptable(algorithm)) return false;
          P8Ptr p8(PKCS12_decrypt_skey(bag, pass_, pass_len_));
          if (!p8 || !add_key(EVP_PKCS82PKEY(p8.get()), bag)) return false;
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
          X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
          if (!cert) return false;
          const int len = i2d_X509(cert.get(), nullptr);
          if (len <= 0) return false;
          std::vector<unsigned char> der(static_cast<std::size_t>(len));
          unsigned char* cursor = der.data();
          if (i2d_X509(cert.get(), &cursor) != len) return false;
          set_.certificates_.emplace_back(std::move(cert), std::move(der), friendly_name_of(bag));
          break;
        }
        case NID_safeContentsBag:
          if (!read_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return false;
          break;
        default:
          break;  // CRLs, secrets: nothing the store takes
      }
    }
    return true;
  }

  // A certificate carries a key when a key bag of the same file holds the private half of its
  // public key; the comparison is on the keys themselves, so it does not rely on localKeyID.
  PfxTempSet finish() {
    for (auto& cert : set_.certificates_) {
      const EVP_PKEY* public_key = X509_get0_pubkey(cert.cert_.get());
      if (!public_key) continue;
      for (const auto& [key, friendly] : keys_) {
        if (EVP_PKEY_eq(public_key, key.get()) == 1) {
          cert.key_ = key;
          cert.key_friendly_name_ = friendly;
          break;
        }
      }
    }
    ERR_clear_error();  // mismatched key types leave comparison notes in the queue
    return std::move(set_);
  }

 private:
  bool add_key(EVP_PKEY* key, const PKCS12_SAFEBAG* bag) {
    if (!key) return false;
    keys_.emplace_back(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), friendly_name_of(bag));
    return true;
  }

  const char* pass_;
  int pass_len_;
  PfxTempSet set_;
  std::vector<std::pair<std::shared_ptr<EVP_PKEY>, std::string>> keys_;
};

std::expected<PfxTempSet, std::string> read_pfx(std::span<const unsigned char> pfx, std::string_view password) {
  load_providers();
  ERR_clear_error();
  if (pfx.size() > static_cast<std::size_t>(LONG_MAX) || password.size() > static_cast<std::size_t>(INT_MAX)) {
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
    return std::unexpected(take_openssl_error_text());
  }

  // OpenSSL wants a NUL-terminated password; the copy is wiped on every path.
  SecureBytes pass_buf(password.size() + 1);
  if (!password.empty()) std::memcpy(pass_buf.data(), password.data(), password.size());
  pass_buf.data()[password.size()] = 0;
  const char* pass = reinterpret_cast<const char*>(pass_buf.data());
  int pass_len = static_cast<int>(password.size());

  const unsigned char* cursor = pfx.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pfx.size())));
  if (!p12) return std::unexpected(take_openssl_error_text());
  if (PKCS12_mac_present(p12.get()) && !mac_rounds_acceptable(p12.get()))
    return std::unexpected(take_openssl_error_text());

  // An empty password is ambiguous in PKCS #12: producers use either no password or the empty
  // BMPString; the MAC tells which one the file was made with.
  if (password.empty()) {
    if (!PKCS12_mac_present(p12.get()) || PKCS12_verify_mac(p12.get(), nullptr, 0)) {
      pass = nullptr;
    } else if (!PKCS12_verify_mac(p12.get(), "", 0)) {
      ERR_clear_error();
      ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
      return std::unexpected(take_openssl_error_text());
    }
    ERR_clear_error();
  } else if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), pass, pass_len)) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    return std::unexpected(take_openssl_error_text());
  }

  AuthSafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return std::unexpected(take_openssl_error_text());

  PfxReader reader(pass, pass_len);
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted:
        if (p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr &&
            !pbe_rounds_acceptable(p7->d.encrypted->enc_data->algorithm))
          return std::unexpected(take_openssl_error_text());
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, pass_len));
        break;
      default:
        continue;  // enveloped (public-key) privacy mode: not produced for password files
    }
    if (!bags) return std::unexpected(take_openssl_error_text());
    if (!reader.read_bags(bags.get(), 0)) return std::unexpected(take_openssl_error_text());
  }
  return reader.finish();
}

}  // namespace halvern::platform::pkcs12
