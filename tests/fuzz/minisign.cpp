// The minisign readers: the updater's public key, a signature file and its base64 form as manifests
// carry it. An input is the key (its base64, one line), the signature file (four lines) and then the
// signed bytes; the seeds are made that way with a throwaway key pair whose secret key is not kept.
#include "fuzz_check.hpp"
#include "platform/update/minisign.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>

namespace {

// Cuts `count` lines off the front of `text`, each with its line feed.
std::string_view take_lines(std::string_view& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count && end < text.size(); ++i) {
    const auto lf = text.find('\n', end);
    end = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  const auto taken = text.substr(0, end);
  text.remove_prefix(end);
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::platform::update;
  std::string_view rest = halvern::fuzz::as_text(data, size);
  std::string_view key_line = take_lines(rest, 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  const std::string_view signature = take_lines(rest, 4);
  const std::span<const unsigned char> signed_bytes{reinterpret_cast<const unsigned char*>(rest.data()),
                                                    rest.size()};

  const auto key = parse_minisign_public_key(key_line);
  if (!key) return 0;
  (void)minisign_key_id_text(key->key_id);
  const auto verified = verify_minisign_signature(*key, signed_bytes, signature);
  if (verified) {
    halvern::fuzz::require(verified->trusted_comment.find('\n') == std::string::npos,
                           "a trusted comment is one line");
  }
  // A manifest carries the signature file as base64; the verdict is the same.
  std::string encoded(sodium_base64_ENCODED_LEN(signature.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(signature.data()),
                    signature.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  const auto via_base64 = verify_encoded_minisign_signature(*key, signed_bytes, encoded);
  halvern::fuzz::require(via_base64.has_value() == verified.has_value(),
                         "a base64 signature file verifies as the file itself");
  return 0;
}
