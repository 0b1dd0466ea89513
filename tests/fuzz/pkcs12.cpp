// The PKCS #12 reader with the two passwords seeds are made with: none (the empty password, which
// the reader tells apart from no password by the MAC) and a fixed one. Whatever it reads, each
// certificate's digest and, where it carries one, its private key can be taken.
#include "fuzz_check.hpp"
#include "platform/pkcs12/pfx_temp_set.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>

namespace {

// The password of the seeds that scripts/fuzz makes with a password.
constexpr std::string_view kSeedPassword = "halvern-fuzz";

void read_with(std::span<const unsigned char> file, std::string_view password) {
  using namespace halvern::platform::pkcs12;
  const auto set = read_pfx(file, password);
  if (!set) return;
  for (const auto& cert : set->certificates()) {
    halvern::fuzz::require(!cert.der().empty(), "a certificate that was read has its DER");
    (void)cert.sha1();
    (void)cert.friendly_name();
    if (cert.has_key()) (void)cert.private_key_pkcs8();
  }
}

}  // namespace

// The reader loads OpenSSL's providers once, for the life of the process, as the program does.
// OpenSSL's own clean-up at exit would drop its library context under them and leave them
// unreachable; without it they stay reachable to the end, so the leak check at exit looks only at
// what the inputs left behind.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  read_with({}, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> file{data, size};
  read_with(file, "");
  read_with(file, kSeedPassword);
  return 0;
}
