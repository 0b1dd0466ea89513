// The expiry reader of the session's tokens (`exp` of a JSON Web Token's payload, written as RFC 3339
// text), and the RFC 3339 reader the same dates go through. Whatever `exp` holds, the answer is text
// or an error value.
#include "api/token_expiry.hpp"
#include "fuzz_check.hpp"
#include "util/rfc3339.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern;
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto expiry = api::extract_token_expiry(text)) {
    // The session keeps the expiry as this text and reads it back with the date reader.
    if (const auto instant = util::parse_rfc3339(*expiry)) {
      fuzz::require(util::format_rfc3339(*instant) == *expiry, "a token's expiry reads back as written");
    }
  }
  if (const auto instant = util::parse_rfc3339(text)) (void)util::format_rfc3339(*instant);
  return 0;
}
