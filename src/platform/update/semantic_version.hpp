#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their precedence: build metadata
// plays no part, so "1.0.0+rebuild" is never offered as newer than "1.0.0".
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::platform::update {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // kept for display only
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace halvern::platform::update
