#pragma once
// The cost of a PFX file's key derivations (its MAC, its encrypted bags, its shrouded keys) comes
// from the file itself: a file that asks for billions of rounds would hold the import for hours.
// Costs above the bounds are refused before any derivation runs.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>

namespace halvern::platform::pkcs12 {

// Far above what exporters write (OpenSSL 2,048, Windows 2,000, the most careful ones 600,000),
// and still well under a second of derivation.
inline constexpr long kMaxKeyDerivationRounds = 1'000'000;

// scrypt's work grows with N × r × p; OpenSSL bounds only its memory, and a small N with a huge p
// fits that bound while taking minutes. 2^23 is N = 2^20 with r = 8, p = 1: a few seconds.
inline constexpr std::uint64_t kMaxScryptCost = std::uint64_t{1} << 23;

// False, with an OpenSSL error raised, when the MAC asks for too many rounds.
bool mac_rounds_acceptable(const PKCS12* p12);

// False, with an OpenSSL error raised, when a password-based encryption algorithm asks for too
// much work: PKCS #12 PBE or PBES2 with PBKDF2 above the rounds bound, PBES2 with scrypt above the
// cost bound, or PBES2 with any other key function, whose cost cannot be told.
bool pbe_rounds_acceptable(const X509_ALGOR* algorithm);

}  // namespace halvern::platform::pkcs12
