#pragma once
// The iteration counts of a PFX file's key derivations (its MAC, its encrypted bags, its shrouded
// keys) come from the file itself: a file that asks for billions of rounds would hold the import
// for hours. Counts above the bound are refused before any derivation runs.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace halvern::platform::pkcs12 {

// Far above what exporters write (OpenSSL 2,048, Windows 2,000, the most careful ones 600,000),
// and still well under a second of derivation.
inline constexpr long kMaxKeyDerivationRounds = 1'000'000;

// False, with an OpenSSL error raised, when the MAC asks for too many rounds.
bool mac_rounds_acceptable(const PKCS12* p12);

// False, with an OpenSSL error raised, when a password-based encryption algorithm (PKCS #12 PBE or
// PBES2 with PBKDF2) asks for too many rounds. Other algorithms are left to OpenSSL.
bool pbe_rounds_acceptable(const X509_ALGOR* algorithm);

}  // namespace halvern::platform::pkcs12
