/*
 * Checks parse_semantic_version and compare_precedence. The parser must read the three numbers,
 * the dot-separated pre-release identifiers and the build text, and refuse malformed forms. The
 * comparison must order versions by precedence while ignoring build metadata.
 */
#include "platform/update/semantic_version.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

// Parses a version the test expects to be valid and reports the text if it is not, falling back to
// a default SemanticVersion so the test can go on.
SemanticVersion v(const char* text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, ReadsTheThreeNumbersPreReleaseAndBuild) {
  const auto version = v("10.20.30-rc.1+build.7");
  EXPECT_EQ(version.major, 10u);
  EXPECT_EQ(version.minor, 20u);
  EXPECT_EQ(version.patch, 30u);
  EXPECT_EQ(version.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version.build, "build.7");
}

TEST(SemanticVersion, RefusesWhatIsNotASemanticVersion) {
  // Refused forms include missing or extra numbers, leading zeros in numbers and in numeric
  // pre-release parts, empty identifiers, characters outside the allowed set, a prefix or spaces,
  // a number too large for its field, and a second plus sign.
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                           "1.0.0-a..b", "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ", "1.-1.0", "a.b.c",
                           "99999999999999999999.0.0", "1.0.0+a+b"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << '"' << text << '"';
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* chain[] = {"0.9.9",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",          "1.0.1",        "1.1.0",         "1.10.0",
                         "2.0.0"};
  // Checks each adjacent pair in both directions. For example, beta.2 < beta.11 shows numeric
  // identifiers compare as numbers, alpha.1 < alpha.beta shows numeric ranks below alphanumeric,
  // and 1.1.0 < 1.10.0 shows minor numbers are not compared as text.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[i + 1])), std::strong_ordering::less)
        << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(v(chain[i + 1]), v(chain[i])), std::strong_ordering::greater);
  }
}

TEST(SemanticVersion, BuildMetadataDoesNotCount) {
  // Build text is ignored both against a plain version and between two builds of the same
  // pre-release.
  EXPECT_EQ(compare_precedence(v("1.0.0+rebuild.2"), v("1.0.0")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace halvern::platform::update
