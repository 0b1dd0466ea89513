#pragma once
// AES-256-GCM sealing with a random 96-bit nonce: sealed = nonce || ciphertext || tag.
#include <expected>
#include <string>
#include <string_view>

#include "platform/protection/master_key.hpp"

namespace halvern::platform::aes_gcm {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

std::expected<std::string, std::string> seal(const MasterKey::Bytes& key, std::string_view plain,
                                             std::string_view associated_data);

// Fails when the tag does not verify (another key, or altered bytes).
std::expected<std::string, std::string> open(const MasterKey::Bytes& key, std::string_view sealed,
                                             std::string_view associated_data);

}  // namespace halvern::platform::aes_gcm
