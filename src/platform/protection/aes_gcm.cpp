/*
 * Seals and opens AES-256-GCM values under a master key, laying out the sealed bytes as nonce,
 * ciphertext and tag in one string. seal draws a fresh random nonce on each call and writes it
 * straight into the first bytes of the output. open reads the nonce back from there and feeds in
 * the same associated data. It returns the plaintext only after the tag has verified.
 */
#include "platform/protection/aes_gcm.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace halvern::platform::aes_gcm {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::expected<std::string, std::string> seal(const MasterKey::Bytes& key, std::string_view plain,
                                             std::string_view associated_data) {
  // GCM adds no padding, so the output size is known up front: a 5-byte plain gives 12 + 5 + 16 =
  // 33 bytes, and the nonce is generated directly into its first 12.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::unexpected(std::string("no random bytes"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  auto* body = nonce + kNonceSize;
  // The associated data goes in through an update with no output buffer. The tag is then written
  // right after the ciphertext, at body + plain.size(), so it fills the last 16 bytes of out.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                        static_cast<int>(associated_data.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return std::unexpected(std::string("encryption failed"));
  }
  return out;
}

std::expected<std::string, std::string> open(const MasterKey::Bytes& key, std::string_view sealed,
                                             std::string_view associated_data) {
  // Anything under 28 bytes cannot hold both a nonce and a tag, and body_size would underflow
  // below.
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(std::string("protected value too short"));
  const auto* nonce = bytes_of(sealed);
  const std::size_t body_size = sealed.size() - kNonceSize - kTagSize;
  const auto* body = nonce + kNonceSize;
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The expected tag must be set before the final call, because that is where GCM checks it. Every
  // failure gives the one message, whether the cause is a wrong key, different associated data or
  // altered bytes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(associated_data),
                        static_cast<int>(associated_data.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(body + body_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::unexpected(std::string("protected value does not verify with the user's key"));
  }
  return plain;
}

}  // namespace halvern::platform::aes_gcm
