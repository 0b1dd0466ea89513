#pragma once
// minisign signatures, verified the way `minisign -V -H` does: only the prehashed form ("ED",
// Ed25519 over the BLAKE2b-512 of the file) is accepted, the signature's key id must be the key's,
// and the global signature must cover the signature and its trusted comment. The legacy unhashed form
// ("Ed") is refused.
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvern::platform::update {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct VerifiedSignature {
  std::string trusted_comment;
};

// `encoded` is the base64 of a whole minisign public-key file (its comment line and its key line).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded);

// `signature_file` is the text of a .minisig file, four lines.
std::expected<VerifiedSignature, std::string> verify_minisign_signature(
    const MinisignPublicKey& key, std::span<const unsigned char> data, std::string_view signature_file);

// The same, with the signature file given as base64, as release manifests carry it.
std::expected<VerifiedSignature, std::string> verify_encoded_minisign_signature(
    const MinisignPublicKey& key, std::span<const unsigned char> data, std::string_view encoded_signature_file);

// The key id as minisign writes it: 16 upper-case hexadecimal digits of the little-endian number.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id);

}  // namespace halvern::platform::update
