#pragma once
// The per-user master key of the data protection: 32 random bytes, made once and kept in the
// user's Secret Service (a schema named after the application identifier). Where no Secret
// Service answers (no session bus, or the service call fails), it is kept instead in the key file
// "data-protection.key" (mode 0600) in the configuration folder.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace halvern::platform {

enum class KeySource { SecretService, KeyFile };

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr const char* kKeyFileName = "data-protection.key";

// Key bytes that are wiped when the last holder lets go.
class MasterKey {
 public:
  using Bytes = std::array<unsigned char, kMasterKeySize>;
  MasterKey(const Bytes& bytes, KeySource source);
  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  const Bytes& bytes() const { return bytes_; }
  KeySource source() const { return source_; }

 private:
  Bytes bytes_;
  KeySource source_;
};

// Reads the key from the Secret Service; when none is there, stores the key file's key in it if
// a key file exists, else a new random one. Falls back to the key file in `config_folder` when
// the Secret Service does not answer. The error never carries key material.
std::expected<std::shared_ptr<const MasterKey>, std::string> load_master_key(
    const std::filesystem::path& config_folder);

// The key file's key when the file is there and sound; never creates one.
std::shared_ptr<const MasterKey> existing_key_file(const std::filesystem::path& config_folder);

// The key-file half alone: reads the key file, creating it (0600, exclusively) when missing.
std::expected<std::shared_ptr<const MasterKey>, std::string> load_key_file(
    const std::filesystem::path& config_folder);

}  // namespace halvern::platform
