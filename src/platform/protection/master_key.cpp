/*
 * Finds or makes the per-user master key, preferring the Secret Service through libsecret and
 * otherwise a key file in the configuration folder. load_master_key first checks for a session bus
 * and then looks the key up. A lookup error sends it to the key file, and a found key is used as
 * it is. A missing key is stored, taken from an existing key file or made at random, and then read
 * back. The raw key bytes these functions hold are wiped with OPENSSL_cleanse once a MasterKey has
 * copied them.
 */
#include "platform/protection/master_key.hpp"

#include "platform/folders/config_folder.hpp"
#include "platform/folders/os_error.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace halvern::platform {
namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "data-protection-master-key";
constexpr const char* kItemLabel = "Halvern data protection key";

// Purpose is the schema's only attribute, and the trailing null entry ends the list. Lookups and
// stores both pass purpose = data-protection-master-key, which singles out the one item.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      kAppIdentifier.data(),
      SECRET_SCHEMA_NONE,
      {{kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// GLib's own rule for finding the session bus without the variable: $XDG_RUNTIME_DIR/bus. Without
// either there is no session bus, and asking libsecret would only try to auto-launch one.
bool session_bus_present() {
  // A set, non-empty address counts as a bus without any check that something answers on it.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return false;
  struct stat st {};
  const std::string bus = std::string(runtime_dir) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Owns a GError that libsecret fills through out(). When no error was set, message still gives
// "unknown error", which covers a store that fails without one.
class GErrorPtr {
 public:
  ~GErrorPtr() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ && error_->message ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

// Owns the key text returned by the nonpageable lookup. Copying is deleted so the text is freed
// exactly once.
class SecretText {
 public:
  explicit SecretText(gchar* text) : text_(text) {}
  ~SecretText() {
    if (text_) secret_password_free(text_);  // wipes before freeing
  }
  SecretText(const SecretText&) = delete;
  const gchar* get() const { return text_; }

 private:
  gchar* text_;
};

// Only exactly 32 decoded bytes are accepted, the 44-character base64 form. On failure the partly
// decoded buffer is wiped.
std::optional<MasterKey::Bytes> decode_key_text(const char* text) {
  MasterKey::Bytes bytes{};
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text, std::strlen(text), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != bytes.size()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::nullopt;
  }
  return bytes;
}

std::expected<MasterKey::Bytes, std::string> random_key() {
  MasterKey::Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the master key"));
  }
  return bytes;
}

enum class LookupOutcome { Found, Missing, NoService };

struct Lookup {
  LookupOutcome outcome;
  std::optional<MasterKey::Bytes> bytes;
  std::string error;
};

// A lookup error counts as no service at all. A malformed stored key is reported as Found with no
// bytes, so the caller reports it instead of replacing it.
Lookup lookup_secret_service() {
  GErrorPtr error;
  SecretText text(secret_password_lookup_nonpageable_sync(key_schema(), nullptr, error.out(), kPurposeAttribute,
                                                          kPurposeValue, nullptr));
  if (error) return {LookupOutcome::NoService, std::nullopt, error.message()};
  if (!text.get()) return {LookupOutcome::Missing, std::nullopt, {}};
  auto bytes = decode_key_text(text.get());
  if (!bytes) return {LookupOutcome::Found, std::nullopt, "the stored master key is malformed"};
  return {LookupOutcome::Found, bytes, {}};
}

// nullopt: the store failed, so the Secret Service does not serve us.
std::optional<std::string> store_secret_service(const MasterKey::Bytes& bytes) {
  // That is 45 bytes: 44 base64 characters for the 32 key bytes, plus the NUL the encoder writes.
  char text[sodium_base64_ENCODED_LEN(kMasterKeySize, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  GErrorPtr error;
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, text,
                                                     nullptr, error.out(), kPurposeAttribute, kPurposeValue,
                                                     nullptr);
  OPENSSL_cleanse(text, sizeof text);
  if (error || !stored) return error.message();
  return std::nullopt;
}

// Only a regular file of exactly 32 bytes passes. The loop retries on EINTR and on short reads. An
// end of file before 32 bytes means the file shrank after fstat.
std::expected<MasterKey::Bytes, std::string> read_key_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kMasterKeySize)) {
    return std::unexpected(std::string("the key file is not a key of the expected size"));
  }
  MasterKey::Bytes bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(n < 0 ? os_error_text(errno) : std::string("the key file is short"));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<MasterKey::Bytes, std::string> open_existing_key_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the key's path fail to open rather than be read through.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto bytes = read_key_file(fd);
  ::close(fd);
  return bytes;
}

// Writes the new key under a private name first and links it into place, so a crash never
// leaves a half-written key file and two processes that race agree on the one that won.
std::expected<void, std::string> create_key_file(const std::filesystem::path& path, const MasterKey::Bytes& bytes) {
  // The staging name carries the process id so that racing processes do not share it. A leftover
  // from an earlier process with the same id is removed first, since O_EXCL would refuse it.
  auto staging = path;
  staging += ".new-" + std::to_string(::getpid());
  ::unlink(staging.c_str());
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before the link, so the file that appears under the key's name already has its
  // bytes written out.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // link never replaces an existing name, so the first key to reach the path stays. The staging
  // name is removed whether or not the link worked.
  if (error == 0 && ::link(staging.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(staging.c_str());
  if (error == EEXIST) return {};  // another process made it first: theirs is read back
  if (error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace

MasterKey::MasterKey(const Bytes& bytes, KeySource source) : bytes_(bytes), source_(source) {}

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<std::shared_ptr<const MasterKey>, std::string> load_key_file(const std::filesystem::path& config_folder) {
  // The folder is made first so that the key file can be created inside it.
  if (auto created = create_config_folder(config_folder); !created) return std::unexpected(created.error());
  const auto path = config_folder / kKeyFileName;
  auto existing = open_existing_key_file(path);
  if (!existing) {
    // Only a file that does not exist leads to a new key. A file that exists but cannot be read,
    // or a path whose existence cannot be checked, is an error, so an unreadable key is never
    // replaced by a new one.
    if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
      return std::unexpected("key file: " + existing.error());
    }
    auto fresh = random_key();
    if (!fresh) return std::unexpected(fresh.error());
    auto written = create_key_file(path, *fresh);
    OPENSSL_cleanse(fresh->data(), fresh->size());
    if (!written) return std::unexpected("key file: " + written.error());
    // The file is read back even after this process wrote it, because a racing process's key may
    // be the one that was linked into place.
    existing = open_existing_key_file(path);
    if (!existing) return std::unexpected("key file: " + existing.error());
  }
  auto key = std::make_shared<const MasterKey>(*existing, KeySource::KeyFile);
  OPENSSL_cleanse(existing->data(), existing->size());
  return key;
}

// Any failure, including a missing, short or linked file, yields null instead of an error.
std::shared_ptr<const MasterKey> existing_key_file(const std::filesystem::path& config_folder) {
  auto bytes = open_existing_key_file(config_folder / kKeyFileName);
  if (!bytes) return nullptr;
  auto key = std::make_shared<const MasterKey>(*bytes, KeySource::KeyFile);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::expected<std::shared_ptr<const MasterKey>, std::string> load_master_key(
    const std::filesystem::path& config_folder) {
  // Without a session bus, libsecret is never asked.
  if (!session_bus_present()) return load_key_file(config_folder);

  auto found = lookup_secret_service();
  // When the Secret Service does not answer, the key file is used and created if needed.
  if (found.outcome == LookupOutcome::NoService) return load_key_file(config_folder);
  if (found.outcome == LookupOutcome::Found) {
    if (!found.bytes) return std::unexpected("Secret Service: " + found.error);
    auto key = std::make_shared<const MasterKey>(*found.bytes, KeySource::SecretService);
    OPENSSL_cleanse(found.bytes->data(), found.bytes->size());
    return key;
  }

  // A key file left by runs without a Secret Service is adopted rather than replaced, so what
  // those runs protected stays readable now that the keyring answers. The file stays too: a later
  // run without the keyring then reads with the same key.
  auto adopted = open_existing_key_file(config_folder / kKeyFileName);
  // The adopted key file's key keeps its bytes. Only when no sound key file exists is a new random
  // key made.
  auto fresh = adopted ? std::move(adopted) : random_key();
  if (!fresh) return std::unexpected(fresh.error());
  const auto store_error = store_secret_service(*fresh);
  OPENSSL_cleanse(fresh->data(), fresh->size());
  // A failed store means the Secret Service does not serve this user, so the key file takes over.
  // With an adopted key, that is the same key.
  if (store_error) return load_key_file(config_folder);

  // Read it back rather than trust the bytes just made: a process that raced us may have stored
  // its own first, and every process must use the one that is kept.
  auto stored = lookup_secret_service();
  // No bytes after a successful store means the second lookup failed or found a malformed item.
  // That is reported as an error, without falling back to the key file.
  if (!stored.bytes) {
    return std::unexpected("Secret Service: " + (stored.error.empty() ? std::string("the stored key is missing")
                                                                      : stored.error));
  }
  auto key = std::make_shared<const MasterKey>(*stored.bytes, KeySource::SecretService);
  OPENSSL_cleanse(stored.bytes->data(), stored.bytes->size());
  return key;
}

}  // namespace halvern::platform
