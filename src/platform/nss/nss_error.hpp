#pragma once
#include <string>

namespace halvern::platform::nss {

// The error text of this thread's last NSS/NSPR error: its message and its code.
std::string last_nss_error_text();

}  // namespace halvern::platform::nss
