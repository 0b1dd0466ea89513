#pragma once
#include <string>

namespace halvern::platform::pkcs12 {

// The error text of the oldest entry of OpenSSL's error queue of this thread (the root cause),
// then empties the queue. With an empty queue, the generic PKCS #12 parse error stands in.
std::string take_openssl_error_text();

}  // namespace halvern::platform::pkcs12
