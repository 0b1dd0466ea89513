/*
 * Reads the exp claim of a JWT without checking its signature. The token is split at its last two
 * dots, and the header and payload are base64url-decoded. The header is parsed and checked against
 * a field table whose only real test is the alg name, and the payload is read as claims. A
 * negative exp, or a payload naming an audience, is refused. Otherwise exp becomes RFC 3339 text.
 * Reading errors share one prefix; a date that cannot be formatted returns the bare
 * invalid-timestamp text.
 */
#include "api/token_expiry.hpp"

#include "api/records.hpp"
#include "util/json_record.hpp"
#include "util/rfc3339.hpp"

#include <sodium.h>

#include <array>
#include <optional>

namespace halvern::api {
namespace {

namespace json = util::json;
using Status = std::expected<void, std::string>;

constexpr std::array<std::string_view, 12> kAlgorithms{"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                       "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

struct Header {
  std::string alg;
};

// Accepts alg only as an exact, case-sensitive match of one of the twelve names. Otherwise the
// error lists them all: " `HS256`" for the first and ", `HS384`" for each later one, giving
// "unknown variant, expected one of `HS256`, `HS384`, ... `EdDSA`".
Status alg_field(json::Node& value, Header& header) {
  auto name = json::read_text(value);
  if (!name) return std::unexpected(name.error());
  for (auto known : kAlgorithms) {
    if (*name == known) {
      header.alg = *name;
      return {};
    }
  }
  std::string expected = "expected one of";
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i) {
    expected += (i == 0 ? " `" : ", `");
    expected += kAlgorithms[i];
    expected += '`';
  }
  // The name itself stays out of the text: it is input.
  return std::unexpected("unknown variant, " + expected);
}

// typ, cty and kid are only checked to read as optional text; the value is dropped and nothing is
// stored in the header.
Status optional_text_field(json::Node& value, Header&) {
  auto text = json::read_optional_text(value);
  if (!text) return std::unexpected(text.error());
  return {};
}

constexpr std::array<json::FieldSpec<Header>, 4> kHeaderFields{{
    {"typ", true, &optional_text_field},
    {"cty", true, &optional_text_field},
    {"alg", false, &alg_field},
    {"kid", true, &optional_text_field},
}};

std::string reader_error(std::string description) { return "Erro ao decodificar JWT: " + description; }

// The buffer holds size*3/4 + 3 bytes, so 4 characters get 6, enough for the 3 they decode to.
// Only the unpadded URL-safe alphabet is accepted, and decoding that stops before the text's end
// counts as failure.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// An audience is a string, or an array holding at least one string.
bool names_audience(const json::Node& payload) {
  if (payload.kind != json::Node::Kind::Object) return false;
  for (std::size_t i = 0; i < payload.keys.size(); ++i) {
    if (payload.keys[i] != "aud") continue;
    const auto& aud = payload.items[i];
    if (aud.kind == json::Node::Kind::String) return true;
    if (aud.kind == json::Node::Kind::Array) {
      for (const auto& item : aud.items) {
        if (item.kind == json::Node::Kind::String) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> extract_token_expiry(std::string_view token) {
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0) return std::unexpected(reader_error("InvalidToken"));
  // For "a.b.c", last_dot is 3 and middle_dot is 1, giving header "a" and payload "b"; the part
  // after the last dot is never read. Extra parts leave a dot inside the header text, which the
  // decoding rejects.
  const auto middle_dot = token.rfind('.', last_dot - 1);
  if (middle_dot == std::string_view::npos) return std::unexpected(reader_error("InvalidToken"));
  const auto header_part = token.substr(0, middle_dot);
  const auto payload_part = token.substr(middle_dot + 1, last_dot - middle_dot - 1);

  auto header_bytes = base64url_decode(header_part);
  if (!header_bytes) return std::unexpected(reader_error("Base64 error: Invalid base64url text"));
  auto header_tree = json::parse(*header_bytes);
  if (!header_tree) return std::unexpected(reader_error("JSON error: " + header_tree.error()));
  // The header record is read only to check it; its result is discarded.
  if (auto header = json::read_record(*header_tree, "Header", kHeaderFields); !header) {
    return std::unexpected(reader_error("JSON error: " + header.error()));
  }

  auto payload = base64url_decode(payload_part);
  if (!payload) return std::unexpected(reader_error("Base64 error: Invalid base64url text"));
  auto claims = read_claims(*payload);
  if (!claims) return std::unexpected(reader_error("JSON error: " + claims.error()));

  if (claims->exp < 0) return std::unexpected(reader_error("Missing required claim: exp"));
  // The payload parsed above, so it parses again.
  if (auto tree = json::parse(*payload); tree && names_audience(*tree)) {
    return std::unexpected(reader_error("InvalidAudience"));
  }

  // An exp with no calendar date gives the bare timestamp text, without the reader prefix.
  auto text = util::format_rfc3339_seconds(claims->exp);
  if (!text) return std::unexpected(std::string(kInvalidExpiryTimestamp));
  return std::move(*text);
}

}  // namespace halvern::api
