/*
 * Parses version text into a SemanticVersion and orders two versions by semantic-versioning
 * precedence. Parsing strips from the right: build metadata after the first '+', then pre-release
 * identifiers after the first '-', then exactly three numeric core fields.
 */
#include "platform/update/semantic_version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace halvern::platform::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  // Leading zeros are refused ("01") but "0" alone is fine; numbers too large for 64 bits fail in
  // from_chars.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    // Every dot yields a field, so "1..0" or a trailing dot gives an empty part that the
    // identifier checks reject.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // No leading zeros were accepted, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one: "1" comes before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(fmt::format("not a semantic version: \"{}\"", text)); };
  SemanticVersion version;
  std::string_view rest = text;

  // '+' is searched first because build text may itself contain '-', as in 1.0.0+build-5.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto part : split_dots(build)) {
      if (!is_identifier(part)) return invalid();
    }
    version.build = std::string{build};
    rest = rest.substr(0, plus);
  }
  // Only the first '-' splits, so in 1.0.0-rc-1 the pre-release is the single identifier rc-1.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(rest.substr(dash + 1))) {
      // Build identifiers may have leading zeros, but numeric pre-release identifiers may not:
      // 1.0.0-01 is refused.
      if (!is_identifier(part) || (is_digits(part) && !parse_numeric(part))) return invalid();
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return invalid();
  const auto major = parse_numeric(core[0]);
  const auto minor = parse_numeric(core[1]);
  const auto patch = parse_numeric(core[2]);
  if (!major || !minor || !patch) return invalid();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks every pre-release of the same version.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.pre_release.empty()) return std::strong_ordering::equal;
  // Shared fields are compared one by one; if all tie, more fields win, so 1.0.0-alpha <
  // 1.0.0-alpha.1, and rc.2 < rc.10 by length.
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace halvern::platform::update
