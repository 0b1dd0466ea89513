/*
 * Tests thumbprint text both ways: bytes become upper-case hex with two digits per byte, and text
 * in either case parses back to the same bytes. Malformed text gets an exact Portuguese message,
 * and the local store's uninstall must refuse it with the same message before it creates anything
 * under a fresh HOME.
 */
#include "stores/local_cert.hpp"
#include "stores/thumbprint_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using halvern::stores::parse_thumbprint_text;
using halvern::stores::to_thumbprint_text;

TEST(ThumbprintText, UpperCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0A, 0xB1, 0xFF, 0x5C};
  // 0x00 and 0x0A keep their leading zeros as "00" and "0A", so five bytes give ten characters.
  EXPECT_EQ(to_thumbprint_text(bytes), "000AB1FF5C");
  EXPECT_EQ(to_thumbprint_text({}), "");
}

TEST(ThumbprintText, ParsesEitherCase) {
  const auto upper = parse_thumbprint_text("000AB1FF5C");
  const auto lower = parse_thumbprint_text("000ab1ff5c");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, (std::vector<unsigned char>{0x00, 0x0A, 0xB1, 0xFF, 0x5C}));
  EXPECT_EQ(*upper, *lower);
  // Empty text parses to no bytes, not to an error.
  EXPECT_TRUE(parse_thumbprint_text("")->empty());
}

// Invalid texts are refused before the store is looked at: under a fresh HOME no database appears.
TEST(ThumbprintText, UninstallRefusesMalformedTextsWithoutOpeningTheStore) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvern-unit-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  // Forty characters make a 20-byte thumbprint; each case cuts or patches it so that it has one
  // fault.
  const std::string forty(40, 'A');
  struct Case {
    std::string thumbprint, text;
  };
  for (const auto& c : {
           // Odd length is reported before pairs are checked, so "AB:CD" reports length 5 and not
           // its ':'. Otherwise the first two-character pair from the start that is not hex is
           // named, which is why " A" and ":C" appear as pairs.
           Case{forty.substr(1), "Thumbprint inválido: comprimento ímpar (39)"},
           Case{"A", "Thumbprint inválido: comprimento ímpar (1)"},
           Case{forty.substr(0, 18) + "ZZ" + forty.substr(0, 20), "Thumbprint inválido: 'ZZ' não é hexadecimal"},
           Case{"0G" + forty.substr(2), "Thumbprint inválido: '0G' não é hexadecimal"},
           Case{"AB:CD", "Thumbprint inválido: comprimento ímpar (5)"},
           Case{"AB:C", "Thumbprint inválido: ':C' não é hexadecimal"},
           Case{" " + forty.substr(1), "Thumbprint inválido: ' A' não é hexadecimal"},
           // "é" is two bytes; the pair shows them escaped so the text stays valid UTF-8.
           Case{"\xC3\xA9" + forty.substr(2), "Thumbprint inválido: '\\xC3\\xA9' não é hexadecimal"},
           Case{"A\xC3\xA9" + forty.substr(3), "Thumbprint inválido: 'A\\xC3' não é hexadecimal"},
       }) {
    SCOPED_TRACE(c.thumbprint);
    const auto parsed = parse_thumbprint_text(c.thumbprint);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.text);
    const auto removed = halvern::stores::LocalCertStore::uninstall(c.thumbprint);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.text);
  }
  // Uninstall must fail before it opens the store, so no database or folder may appear under HOME.
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

}  // namespace
