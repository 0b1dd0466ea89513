/*
 * Checks pbe_rounds_acceptable against scrypt parameters that are first encoded cheaply and then
 * restated with larger N, r and p. A product N x r x p up to 2^23 is accepted. A larger product,
 * or one that wraps past 64 bits, is refused with an OpenSSL reason code, and so is a key function
 * that is neither PBKDF2 nor scrypt.
 */
#include "pfx_fixtures.hpp"
#include "platform/pkcs12/key_derivation_cost.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace halvern::test {
namespace {

using platform::pkcs12::pbe_rounds_acceptable;

// The algorithms are only stated, never derived with: the bound is checked at its edge and past
// 64 bits without spending the work it guards against.
TEST(KeyDerivationCost, ScryptIsBoundedByItsWholeCostAndOtherKeyFunctionsAreRefused) {
  struct Case {
    const char* name;
    ScryptCost claimed;
    const char* keyfunc_oid;
    int refusal;  // 0: accepted
  };
  // Worked numbers: 2^10 x 8 x 2^10 and 2^20 x 8 x 1 both equal 2^23. A p of 1025 adds 8192 more.
  // 2^32 x 2^16 x 2^16 wraps a 64-bit product to zero, yet it must still be refused.
  const Case cases[] = {
      {"N x r x p at 2^23", {1 << 10, 8, 1 << 10}, nullptr, 0},
      {"N = 2^20, r = 8, p = 1", {1 << 20, 8, 1}, nullptr, 0},
      {"one p past 2^23", {1 << 10, 8, (1 << 10) + 1}, nullptr, EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS},
      {"N alone past 2^23", {1 << 24, 1, 1}, nullptr, EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS},
      {"a product that is 2^64", {1ULL << 32, 1 << 16, 1 << 16}, nullptr, EVP_R_UNSUPPORTED_NUMBER_OF_ROUNDS},
      {"a key function other than PBKDF2 and scrypt", {2, 1, 1}, "1.2.840.113549.1.5.14",
       EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_ALGOR* algorithm = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 2, 1, 1);
    ASSERT_NE(algorithm, nullptr);
    restate_scrypt(algorithm, c.claimed, c.keyfunc_oid);
    // The queue is cleared first so the reason peeked below is the one this call pushed; an
    // accepted case leaves the queue empty, and its reason reads as 0.
    ERR_clear_error();
    EXPECT_EQ(pbe_rounds_acceptable(algorithm), c.refusal == 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), c.refusal);
    ERR_clear_error();
    X509_ALGOR_free(algorithm);
  }
}

}  // namespace
}  // namespace halvern::test
