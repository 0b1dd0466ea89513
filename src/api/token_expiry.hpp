#pragma once
// Reads the `exp` of a JSON Web Token's payload, without checking its signature or its expiry, and
// gives the instant as RFC 3339 text ("2001-09-09T01:46:40+00:00"). Errors:
//   "Erro ao decodificar JWT: <reader's description>"  the token cannot be read
//   "Timestamp de expiração inválido no JWT"            `exp` is no calendar date
#include <expected>
#include <string>
#include <string_view>

namespace halvern::api {

inline constexpr std::string_view kInvalidExpiryTimestamp = "Timestamp de expiração inválido no JWT";

std::expected<std::string, std::string> extract_token_expiry(std::string_view token);

}  // namespace halvern::api
