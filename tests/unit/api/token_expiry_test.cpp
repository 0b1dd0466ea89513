/*
 * Tests extract_token_expiry, which takes a three-part dot-separated token and returns its exp as
 * RFC 3339 text or an error text. The header and payload are unpadded URL-safe base64 of JSON,
 * built here with libsodium. Per these rows, the signature part is never decoded. alg must be a
 * known variant other than none, any aud is refused, and exp must be a non-negative int64 within
 * the writable dates. Errors begin with fixed prefixes and name the place, not the input.
 */
#include "api/token_expiry.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace halvern::api {
namespace {

// ENCODED_LEN includes room for a terminating NUL. resize to strlen cuts the string at that NUL so
// it does not end up in the token.
std::string b64url(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The signature is placed as given, without encoding, so rows can pass empty or non-base64 text.
std::string token(const std::string& payload, const std::string& header = R"({"alg":"HS256","typ":"JWT"})",
                  const std::string& signature = "c2ln") {
  return b64url(header) + "." + b64url(payload) + "." + signature;
}

struct Case {
  const char* name;
  std::string token;
  std::string expected;  // the text returned, or the error text
  bool ok;
  std::string not_in_error = {};  // input that the error text must not repeat
};

class ExpiryReading : public ::testing::TestWithParam<Case> {};

// Success rows compare the whole text. Failure rows compare only the leading expected.size()
// bytes, so expected can be just a prefix such as kJsonError.
TEST_P(ExpiryReading, GivesTheInstantOrTheErrorText) {
  const auto& c = GetParam();
  auto result = extract_token_expiry(c.token);
  if (c.ok) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected) << result.error();
    if (!c.not_in_error.empty()) {
      EXPECT_EQ(result.error().find(c.not_in_error), std::string::npos) << result.error();
    }
  }
}

// Prefixes shared by failure rows. The Base64 prefix covers bad encoding in a part, such as the
// "==" padding or the extra dot in dot_in_header.
const std::string kJsonError = "Erro ao decodificar JWT: JSON error: ";
const std::string kBase64Error = "Erro ao decodificar JWT: Base64 error: ";

// Rows whose expected text is only kJsonError accept any JSON detail after it. A negative exp is
// reported as a missing claim, and fewer than three parts give InvalidToken.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpiryReading,
    ::testing::Values(
        Case{"one_billion_long_past", token(R"({"exp":1000000000})"), "2001-09-09T01:46:40+00:00", true},
        Case{"zero", token(R"({"exp":0})"), "1970-01-01T00:00:00+00:00", true},
        Case{"year_10000", token(R"({"exp":253402300800})"), "+10000-01-01T00:00:00+00:00", true},
        Case{"last_second_of_9999", token(R"({"exp":253402300799})"), "9999-12-31T23:59:59+00:00", true},
        Case{"beyond_the_dates", token(R"({"exp":9223372036854775807})"), "Timestamp de expiração inválido no JWT", false},
        Case{"nbf_iss_sub_ignored", token(R"({"exp":1000000000,"nbf":99999999999,"iss":"x","sub":"y"})"), "2001-09-09T01:46:40+00:00", true},
        Case{"empty_signature", token(R"({"exp":0})", R"({"alg":"HS256"})", ""), "1970-01-01T00:00:00+00:00", true},
        Case{"signature_not_base64", token(R"({"exp":0})", R"({"alg":"RS256"})", "!!*"), "1970-01-01T00:00:00+00:00", true},
        Case{"hs512", token(R"({"exp":0})", R"({"alg":"HS512"})"), "1970-01-01T00:00:00+00:00", true},
        Case{"alg_none", token(R"({"exp":0})", R"({"alg":"none"})"), kJsonError, false},
        Case{"header_without_alg", token(R"({"exp":0})", R"({"typ":"JWT"})"), kJsonError + "missing field `alg`", false},
        Case{"header_not_json", b64url("nope") + "." + b64url(R"({"exp":0})") + ".x", kJsonError, false},
        Case{"aud_string", token(R"({"exp":0,"aud":"someone"})"), "Erro ao decodificar JWT: InvalidAudience", false},
        Case{"aud_array", token(R"({"exp":0,"aud":["someone"]})"), "Erro ao decodificar JWT: InvalidAudience", false},
        Case{"negative_exp", token(R"({"exp":-1})"), "Erro ao decodificar JWT: Missing required claim: exp", false},
        Case{"exp_exponent", token(R"({"exp":1.7e9})"), kJsonError, false},
        Case{"exp_string", token(R"({"exp":"1700000000"})"), kJsonError, false},
        Case{"exp_too_large", token(R"({"exp":9223372036854775808})"), kJsonError, false},
        Case{"no_exp", token(R"({"sub":"x"})"), kJsonError + "missing field `exp`", false},
        Case{"payload_not_object", token(R"("x")"), kJsonError + "invalid type: string, expected struct Claims", false},
        Case{"payload_not_json_names_the_place_not_the_text", token(R"("session-7f3a)"),
             kJsonError + "parse error at line 1, column ", false, "session"},
        Case{"payload_invalid_utf8_not_repeated", token("{\"exp\":0,\"sub\":\"\xC3\x28\"}"), kJsonError + "parse error at line 1",
             false, "\xC3"},
        Case{"payload_exp_wrong_type_names_the_field", token(R"({"exp":true})"),
             kJsonError + "invalid type: boolean, expected i64 at `exp`", false},
        Case{"alg_unknown_names_no_input", token(R"({"exp":0})", R"({"alg":"session-7f3a"})"),
             kJsonError + "unknown variant, expected one of `HS256`", false, "session"},
        Case{"payload_byte_order_mark", token("\xEF\xBB\xBF{\"exp\":0}"),
             kJsonError + "parse error at line 1, column 1: byte-order mark before the value", false},
        Case{"payload_junk_after_nul", token(std::string("{\"exp\":0}\0junk", 14)),
             kJsonError + "parse error at line 1, column 10: NUL byte", false},
        Case{"header_junk_after_nul", token(R"({"exp":0})", std::string("{\"alg\":\"HS256\"}\0x", 17)),
             kJsonError + "parse error at line 1, column 16: NUL byte", false},
        Case{"padding_in_payload", b64url(R"({"alg":"HS256"})") + "." + b64url(R"({"exp":10})") + "==.s", kBase64Error, false},
        Case{"opaque_token", "opaque", "Erro ao decodificar JWT: InvalidToken", false},
        Case{"one_dot", "a.b", "Erro ao decodificar JWT: InvalidToken", false},
        Case{"empty", "", "Erro ao decodificar JWT: InvalidToken", false},
        Case{"dot_in_header", "a." + token(R"({"exp":0})"), kBase64Error, false}),
    [](const auto& info) { return info.param.name; });

// size() counts bytes, so each accented letter in the constant counts as two UTF-8 bytes.
TEST(ExpiryText, InvalidTimestampTextIs41Bytes) { EXPECT_EQ(kInvalidExpiryTimestamp.size(), 41u); }

}  // namespace
}  // namespace halvern::api
