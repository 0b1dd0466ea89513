#include "platform/pkcs12/key_derivation_cost.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

namespace halvern::platform::pkcs12 {
namespace {

struct Pbe2Free {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2Free {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct PbeFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};

bool rounds_acceptable(const ASN1_INTEGER* rounds) {
  // An absent count means one round; a negative or oversized one is refused with the rest.
  if (rounds == nullptr) return true;
  const long value = ASN1_INTEGER_get(rounds);
  if (value >= 0 && value <= kMaxKeyDerivationRounds) return true;
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS);
  return false;
}

}  // namespace

bool mac_rounds_acceptable(const PKCS12* p12) {
  const ASN1_INTEGER* rounds = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &rounds, p12);
  return rounds_acceptable(rounds);
}

bool pbe_rounds_acceptable(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return true;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
  if (param_type != V_ASN1_SEQUENCE || param == nullptr) return true;
  const auto* type = algorithm->parameter;

  if (OBJ_obj2nid(oid) == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, Pbe2Free> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), type)));
    if (!pbe2 || pbe2->keyfunc == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return true;
    if (pbe2->keyfunc->parameter == nullptr || pbe2->keyfunc->parameter->type != V_ASN1_SEQUENCE) return true;
    std::unique_ptr<PBKDF2PARAM, Pbkdf2Free> kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    return !kdf || rounds_acceptable(kdf->iter);
  }
  std::unique_ptr<PBEPARAM, PbeFree> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type)));
  return !pbe || rounds_acceptable(pbe->iter);
}

}  // namespace halvern::platform::pkcs12
