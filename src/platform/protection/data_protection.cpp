/*
 * Turns bytes into the prefixed base64 protected text and back, using AES-GCM under the user's
 * master key. DataProtector::load picks the master key. When that key came from the Secret
 * Service, it also keeps a distinct key file's key as a fallback for reading. protect always seals
 * with the first key, while unprotect tries the first key and then the fallback. The free protect
 * and unprotect functions build one protector under a mutex and hand out copies that share its
 * keys.
 */
#include "platform/protection/data_protection.hpp"

#include "platform/folders/config_folder.hpp"
#include "platform/protection/aes_gcm.hpp"

#include <sodium.h>

#include <mutex>
#include <optional>

namespace halvern::platform {
namespace {

// Binds the sealed bytes to this form and version, so they cannot pass for another use.
constexpr std::string_view kAssociatedData = "halvern-dp1";

std::string to_base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 33 sealed bytes give 44 characters plus 1.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return text;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Four characters decode to at most three bytes, and three more are spare: 44 characters get a
  // 36-byte buffer, then the buffer is cut to the decoded length.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The end pointer must reach the end of the text, so trailing characters the decoder stops at
  // are rejected rather than ignored. No characters are passed to skip, so whitespace fails as
  // well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::mutex process_mutex;
std::optional<DataProtector> process_protector;

// The lock is held through the whole load, so concurrent first calls load the key only once. The
// copy returned shares its key pointers with the cached protector.
std::expected<DataProtector, std::string> process_instance() {
  std::lock_guard lock(process_mutex);
  if (process_protector) return *process_protector;
  auto folder = resolve_config_folder();
  if (!folder) return std::unexpected(folder.error());
  auto loaded = DataProtector::load(*folder);
  if (!loaded) return std::unexpected(loaded.error());
  process_protector = *loaded;
  return *loaded;
}

}  // namespace

bool is_protected_form(std::string_view text) { return text.starts_with(kProtectedPrefix); }

std::expected<DataProtector, std::string> DataProtector::load(const std::filesystem::path& config_folder) {
  // libsodium is started here because the base64 helpers in this file and in the key loading rely
  // on it.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  auto key = load_master_key(config_folder);
  if (!key) return std::unexpected(key.error());
  // Without a Secret Service the key file is the key already: there is no other to read with.
  std::shared_ptr<const MasterKey> fallback;
  // A fallback with the same bytes as the main key is dropped, so unprotect never repeats the same
  // failing attempt.
  if ((*key)->source() == KeySource::SecretService) {
    fallback = existing_key_file(config_folder);
    if (fallback && fallback->bytes() == (*key)->bytes()) fallback = nullptr;
  }
  return DataProtector(std::move(*key), std::move(fallback));
}

DataProtector::DataProtector(std::shared_ptr<const MasterKey> key, std::shared_ptr<const MasterKey> fallback)
    : key_(std::move(key)), fallback_(std::move(fallback)) {}

std::expected<std::string, std::string> DataProtector::protect(std::string_view bytes) const {
  auto sealed = aes_gcm::seal(key_->bytes(), bytes, kAssociatedData);
  if (!sealed) return std::unexpected(sealed.error());
  // The result is the prefix followed by base64 of the sealed bytes; an empty input still gives 28
  // sealed bytes and so a non-empty text.
  return std::string(kProtectedPrefix) + to_base64(*sealed);
}

std::expected<std::string, std::string> DataProtector::unprotect(std::string_view text) const {
  if (!is_protected_form(text)) return std::unexpected(std::string("the value is not in the protected form"));
  // Only the part after the prefix is decoded, so a text that is only the prefix decodes to
  // nothing and then fails the length check in open.
  auto sealed = from_base64(text.substr(kProtectedPrefix.size()));
  if (!sealed) return std::unexpected(std::string("the protected value is not valid base64"));
  auto opened = aes_gcm::open(key_->bytes(), *sealed, kAssociatedData);
  // When both keys fail, the error of the first key is the one reported.
  if (opened || !fallback_) return opened;
  auto by_fallback = aes_gcm::open(fallback_->bytes(), *sealed, kAssociatedData);
  if (by_fallback) return by_fallback;
  return opened;
}

std::expected<std::string, std::string> protect(std::string_view bytes) {
  auto protector = process_instance();
  if (!protector) return std::unexpected(protector.error());
  return protector->protect(bytes);
}

std::expected<std::string, std::string> unprotect(std::string_view text) {
  auto protector = process_instance();
  if (!protector) return std::unexpected(protector.error());
  return protector->unprotect(text);
}

}  // namespace halvern::platform
