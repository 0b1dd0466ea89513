/*
 * Turns the oldest queued OpenSSL error into text and empties the queue, raising the generic PKCS
 * #12 parse error when nothing is queued.
 */
#include "platform/pkcs12/openssl_error.hpp"

#include "platform/pkcs12/error_text.hpp"

#include <openssl/err.h>
#include <openssl/pkcs12err.h>

namespace halvern::platform::pkcs12 {

std::string take_openssl_error_text() {
  unsigned long code = ERR_peek_error();
  if (code == 0) {
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
    code = ERR_peek_error();
  }
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return error_text(reason ? reason : "", static_cast<std::int64_t>(code));
}

}  // namespace halvern::platform::pkcs12
