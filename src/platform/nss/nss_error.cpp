#include "platform/nss/nss_error.hpp"

#include "platform/pkcs12/error_text.hpp"

#include <prerror.h>
#include <secport.h>

#include <string_view>

namespace halvern::platform::nss {

std::string last_nss_error_text() {
  const PRErrorCode code = PORT_GetError();
  const char* message = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
  std::string_view text = message ? message : "";
  // NSPR answers "Unknown code ..." for a code no table knows: that is no message.
  if (text.starts_with("Unknown code")) text = {};
  return error_text(text, code);
}

}  // namespace halvern::platform::nss
