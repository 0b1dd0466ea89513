/*
 * Checks the work a PKCS #12 file asks for before OpenSSL derives any key: the MAC's iteration
 * count, PBKDF2 or PKCS #12 PBE iteration counts, and scrypt's N × r × p. A check returns true for
 * parameters it cannot decode, leaving their rejection to OpenSSL's own parse. Past a bound it
 * returns false with an EVP error raised through refuse, so callers read the reason from the
 * queue.
 */
#include "platform/pkcs12/key_derivation_cost.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace halvern::platform::pkcs12 {
namespace {

struct Pbe2Free {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2Free {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct ScryptFree {
  void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};
struct PbeFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};

// Puts the reason on this thread's OpenSSL error queue and returns false, so a check can refuse in
// one statement.
bool refuse(int reason) {
  ERR_raise(ERR_LIB_EVP, reason);
  return false;
}

bool rounds_acceptable(const ASN1_INTEGER* rounds) {
  // An absent count means one round; a negative or oversized one is refused with the rest.
  if (rounds == nullptr) return true;
  // ASN1_INTEGER_get gives -1 for a value that does not fit a long, so such a count is refused
  // like a negative one; 1,000,000 passes and 1,000,001 is refused.
  const long value = ASN1_INTEGER_get(rounds);
  if (value >= 0 && value <= kMaxKeyDerivationRounds) return true;
  return refuse(EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS);
}

std::optional<std::uint64_t> unsigned_value(const ASN1_INTEGER* integer) {
  // A negative or wider-than-64-bit value fails here; its ASN.1 error would hide the refusal's.
  std::uint64_t value = 0;
  // The mark drops only the conversion's own error; entries queued earlier stay.
  ERR_set_mark();
  const bool read = integer != nullptr && ASN1_INTEGER_get_uint64(&value, integer) == 1;
  ERR_pop_to_mark();
  if (!read) return std::nullopt;
  return value;
}

bool scrypt_cost_acceptable(const ASN1_TYPE* parameter) {
  // Parameters that do not decode fail the same decoding in OpenSSL before any derivation.
  if (parameter == nullptr || parameter->type != V_ASN1_SEQUENCE) return true;
  std::unique_ptr<SCRYPT_PARAMS, ScryptFree> scrypt(
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameter)));
  if (!scrypt) return true;
  const auto n = unsigned_value(scrypt->costParameter);
  const auto r = unsigned_value(scrypt->blockSize);
  const auto p = unsigned_value(scrypt->parallelizationParameter);
  std::uint64_t nr = 0;
  std::uint64_t cost = 0;
  // Each product is overflow-checked so a wrapped value cannot slip under the bound: N = 2^20, r =
  // 8, p = 1 gives 2^23 and passes, while p = 2 gives 2^24 and is refused.
  if (!n || !r || !p || __builtin_mul_overflow(*n, *r, &nr) || __builtin_mul_overflow(nr, *p, &cost) ||
      cost > kMaxScryptCost)
    return refuse(EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS);
  return true;
}

}  // namespace

bool mac_rounds_acceptable(const PKCS12* p12) {
  const ASN1_INTEGER* rounds = nullptr;
  // A MAC without an iteration count leaves rounds null, which counts as one round.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &rounds, p12);
  return rounds_acceptable(rounds);
}

bool pbe_rounds_acceptable(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return true;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
  // Absent or non-sequence parameters carry no count to check.
  if (param_type != V_ASN1_SEQUENCE || param == nullptr) return true;
  const auto* type = algorithm->parameter;

  if (OBJ_obj2nid(oid) == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, Pbe2Free> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), type)));
    // An undecodable PBES2 block, or one without a key function, is left to OpenSSL to reject.
    if (!pbe2 || pbe2->keyfunc == nullptr) return true;
    switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
      case NID_id_pbkdf2:
        break;
      case NID_id_scrypt:
        return scrypt_cost_acceptable(pbe2->keyfunc->parameter);
      default:
        // Only the two key functions above have a cost this file can bound.
        return refuse(EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION);
    }
    if (pbe2->keyfunc->parameter == nullptr || pbe2->keyfunc->parameter->type != V_ASN1_SEQUENCE) return true;
    std::unique_ptr<PBKDF2PARAM, Pbkdf2Free> kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    return !kdf || rounds_acceptable(kdf->iter);
  }
  // Any other algorithm is read as PKCS #12 PBE parameters (salt and count); if they do not
  // decode, OpenSSL refuses them later.
  std::unique_ptr<PBEPARAM, PbeFree> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type)));
  return !pbe || rounds_acceptable(pbe->iter);
}

}  // namespace halvern::platform::pkcs12
