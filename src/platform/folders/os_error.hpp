#pragma once
// The text of a failed system call, as every file-system error of the program is written:
// strerror's text followed by " (os error N)".
#include <string>

namespace halvern::platform {

std::string os_error_text(int error_number);

}  // namespace halvern::platform
