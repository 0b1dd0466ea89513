#pragma once
// Per-user data protection: AES-256-GCM under the user's master key (see master_key.hpp), so a
// protected value can be read back only by the same user on the same account.
//
// The protected form is text: the prefix "halvern-dp1:" (a version, so a later form can be told
// apart) followed by standard base64 of nonce || ciphertext || tag. Any text without the prefix
// is not a protected value; callers that once stored values in the clear use that to read them.
//
// No function here logs anything, and no error text carries a key or the protected bytes.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/protection/master_key.hpp"

namespace halvern::platform {

inline constexpr std::string_view kProtectedPrefix = "halvern-dp1:";

// True when `text` has the protected form's prefix.
bool is_protected_form(std::string_view text);

class DataProtector {
 public:
  // The master key of the current user: the Secret Service's, or the key file's in
  // `config_folder` when no Secret Service answers. With the Secret Service's key, a key file in
  // `config_folder` (from runs without a Secret Service) is kept as the key to read with when the
  // Secret Service's key does not open a value.
  static std::expected<DataProtector, std::string> load(const std::filesystem::path& config_folder);
  explicit DataProtector(std::shared_ptr<const MasterKey> key, std::shared_ptr<const MasterKey> fallback = nullptr);

  KeySource key_source() const { return key_->source(); }

  std::expected<std::string, std::string> protect(std::string_view bytes) const;
  // Fails for a text that is not in the protected form, is malformed, or verifies under neither
  // key. Protecting always uses the first key, so a value read with the fallback moves to it when
  // it is next stored.
  std::expected<std::string, std::string> unprotect(std::string_view text) const;

 private:
  std::shared_ptr<const MasterKey> key_;
  std::shared_ptr<const MasterKey> fallback_;
};

// The process's protector for the current user, loaded at the first call from the configuration
// folder of the environment and kept; a failed load is retried at the next call. Blocking (it may
// talk to the Secret Service): call it off the run time's threads.
std::expected<std::string, std::string> protect(std::string_view bytes);
std::expected<std::string, std::string> unprotect(std::string_view text);

}  // namespace halvern::platform
