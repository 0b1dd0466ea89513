/*
 * Parses a base64-wrapped minisign public-key file and checks minisign signature files against it
 * with libsodium. A signature passes a fixed sequence: four-line layout, base64 of both signature
 * lines, the "ED" tag, a matching key id, Ed25519 over the BLAKE2b-512 digest of the data, and
 * last the global signature over signature plus trusted comment. Each step has its own error text,
 * and the trusted comment is returned only when all pass.
 */
#include "platform/update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace halvern::platform::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The key tag and the legacy signature tag are the same two letters; only a signature whose tag is
// the upper-case form goes on to verification.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
// Key blob: 2 tag bytes, 8 key-id bytes and a 32-byte Ed25519 key, 42 in all; the signature blob
// holds a 64-byte signature instead, 74 in all.
constexpr std::size_t kPublicKeyBlobSize = kAlgorithmSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlobSize = kAlgorithmSize + kKeyIdSize + crypto_sign_BYTES;

// sodium_init runs once even with concurrent callers; its result is cached, so a failure is not
// retried.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strict base64 (standard alphabet, padding, nothing ignored): the whole text must decode.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Every 4 base64 characters give at most 3 bytes, plus 3 spare: a 56-character key line gets 45
  // bytes of room and decodes to 42. The end pointer must reach the text's end, so trailing
  // characters fail.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t out_size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

// Splits a small text file into lines; a final line feed ends the last line, "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty input gives no lines; "a\n\nb" gives three, the middle one empty.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::string text;
  // Walks the bytes from last to first: bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format("the updater public key is not valid: {}", why));
  };
  const auto file = decode_base64(encoded);
  if (!file) return invalid("it is not base64");
  const auto lines = split_lines(as_text(*file));
  // Exactly two lines; a key file ending in a line feed still counts two.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return invalid("it is not a minisign public-key file");
  }
  const auto blob = decode_base64(lines[1]);
  if (!blob || blob->size() != kPublicKeyBlobSize) return invalid("its key line is malformed");
  if (as_text(std::span{*blob}.first(kAlgorithmSize)) != kKeyAlgorithm) {
    return invalid("it is not an Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy_n(blob->begin() + kAlgorithmSize, kKeyIdSize, key.key_id.begin());
  std::copy_n(blob->begin() + kAlgorithmSize + kKeyIdSize, key.key.size(), key.key.begin());
  return key;
}

std::expected<VerifiedSignature, std::string> verify_minisign_signature(
    const MinisignPublicKey& key, std::span<const unsigned char> data, std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected(std::string{"the signature library could not start"});
  const auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("the package signature is malformed: {}", why));
  };

  const auto lines = split_lines(signature_file);
  // Extra or missing lines are refused rather than skipped.
  if (lines.size() != 4) return malformed("a minisign signature has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed("the first line is not the untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return malformed("the third line is not the trusted comment");
  const auto blob = decode_base64(lines[1]);
  if (!blob || blob->size() != kSignatureBlobSize) return malformed("the signature line is not valid");
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return malformed("the global signature line is not valid");

  const std::span<const unsigned char> blob_bytes{*blob};
  const std::string_view algorithm = as_text(blob_bytes.first(kAlgorithmSize));
  if (algorithm == kLegacyAlgorithm) {
    return std::unexpected(std::string{
        "the package signature uses the legacy unhashed minisign form, which is not accepted"});
  }
  if (algorithm != kPrehashedAlgorithm) {
    return std::unexpected(std::string{"the package signature uses an unknown algorithm"});
  }
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::copy_n(blob_bytes.begin() + kAlgorithmSize, kKeyIdSize, key_id.begin());
  // Key ids are compared before any cryptography so the error can name both ids instead of a
  // generic mismatch.
  if (key_id != key.key_id) {
    return std::unexpected(fmt::format("the package was signed with another key (key id {}, expected {})",
                                       minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));
  }
  const auto signature = blob_bytes.subspan(kAlgorithmSize + kKeyIdSize);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // The unkeyed 64-byte BLAKE2b digest of the whole package is what the "ED" form signs; the
  // package bytes themselves are never signed directly.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return std::unexpected(std::string{"the package does not match its signature"});
  }

  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment text after its
  // prefix, so any edit to the comment makes it fail.
  std::vector<unsigned char> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string{"the trusted comment of the package signature has been altered"});
  }
  return VerifiedSignature{.trusted_comment = std::string{trusted_comment}};
}

std::expected<VerifiedSignature, std::string> verify_encoded_minisign_signature(
    const MinisignPublicKey& key, std::span<const unsigned char> data, std::string_view encoded_signature_file) {
  const auto file = decode_base64(encoded_signature_file);
  if (!file) return std::unexpected(std::string{"the package signature is malformed: it is not base64"});
  // The decoded bytes stay alive in file for the whole call, so the line views taken inside
  // verify_minisign_signature remain valid.
  return verify_minisign_signature(key, data, as_text(*file));
}

}  // namespace halvern::platform::update
