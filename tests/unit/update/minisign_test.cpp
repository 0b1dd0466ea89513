/*
 * Tests minisign signature checking against a fresh key pair made for each test. A prehashed
 * signature over the package bytes must verify and give back its trusted comment. Changed bytes,
 * an altered trusted comment, a foreign key, the legacy unhashed form and malformed files must
 * each be refused with a precise error. The public key parser and the shape of the compiled-in key
 * are checked too. Signature files are handled as text lines, split and rejoined by the two
 * helpers below.
 */
#include "platform/update/compiled_in_settings.hpp"
#include "platform/update/minisign.hpp"
#include "update_test_support.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

namespace halvern::platform::update {
namespace {

using testing::TempDir;

// Splits at each '\n' and drops it. A last line without '\n' is kept, but text that ends in '\n'
// gets no empty last line, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  // Ends every line with '\n', so join_lines(lines_of(t)) gives back t when t ends in a newline.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing::make_key_pair(dir_, "release");
    package_ = dir_ / "halvern.deb";
    // The data mixes text with non-ASCII bytes such as 0xff.
    package_bytes_ = "!<arch>\ndebian-binary   package bytes \x01\x02\xff";
    testing::write_file(package_, package_bytes_);
    auto key = parse_minisign_public_key(keys_.encoded_public_file);
    ASSERT_TRUE(key.has_value()) << key.error();
    key_ = *key;
  }

  std::expected<VerifiedSignature, std::string> verify(const std::string& data, const std::string& signature) {
    return verify_minisign_signature(key_, testing::to_bytes(data), signature);
  }

  TempDir dir_;
  testing::MinisignKeyPair keys_;
  std::filesystem::path package_;
  std::string package_bytes_;
  MinisignPublicKey key_;
};

TEST_F(MinisignTest, AcceptsAPrehashedSignatureOfTheKeyAndGivesItsTrustedComment) {
  const auto signature = testing::sign_file(keys_, package_, {.trusted_comment = "release 1.1.0"});
  const auto result = verify(package_bytes_, signature);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->trusted_comment, "release 1.1.0");

  // The same signature, base64-encoded as a whole, must also pass the encoded entry point.
  const auto encoded = verify_encoded_minisign_signature(key_, testing::to_bytes(package_bytes_),
                                                         testing::base64(signature));
  EXPECT_TRUE(encoded.has_value());
}

TEST_F(MinisignTest, RefusesEveryTamperedOrForeignSignature) {
  const auto signature = testing::sign_file(keys_, package_);

  std::string one_byte_changed = package_bytes_;
  // Flipping the low bit of a single byte is enough to fail the hash check.
  one_byte_changed[5] ^= 0x01;
  auto result = verify(one_byte_changed, signature);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the package does not match its signature");

  auto changed_comment = lines_of(signature);
  // Index 2 holds the trusted comment. Replacing it without signing again must fail the global
  // signature that covers it.
  changed_comment[2] = "trusted comment: timestamp:1700000000\tfile:other.deb";
  result = verify(package_bytes_, join_lines(changed_comment));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the trusted comment of the package signature has been altered");

  TempDir other_dir;
  const auto other_keys = testing::make_key_pair(other_dir, "other");
  result = verify(package_bytes_, testing::sign_file(other_keys, package_));
  ASSERT_FALSE(result.has_value());
  // Only the start is compared, because the key id in the message differs for each generated key.
  EXPECT_TRUE(result.error().starts_with("the package was signed with another key (key id ")) << result.error();

  result = verify(package_bytes_, testing::sign_file(keys_, package_, {.legacy = true}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the package signature uses the legacy unhashed minisign form, which is not accepted");
}

TEST_F(MinisignTest, AnotherKeyWithTheSameKeyIdStillFails) {
  // A forged key id must not get past the Ed25519 check itself.
  TempDir other_dir;
  const auto other_keys = testing::make_key_pair(other_dir, "other");
  auto other = parse_minisign_public_key(other_keys.encoded_public_file);
  ASSERT_TRUE(other.has_value());
  // With the key id copied, the foreign key passes the id lookup. Only the Ed25519 check can
  // refuse it, so the error reports a mismatch rather than another key.
  other->key_id = key_.key_id;
  const auto result = verify_minisign_signature(*other, testing::to_bytes(package_bytes_),
                                                testing::sign_file(keys_, package_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the package does not match its signature");
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
  const auto lines = lines_of(testing::sign_file(keys_, package_));
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment and
  // global signature.
  ASSERT_EQ(lines.size(), 4u);
  auto with_line = [&](std::size_t index, std::string replacement) {
    auto copy = lines;
    copy[index] = std::move(replacement);
    return join_lines(copy);
  };
  std::string unknown_algorithm;
  {
    // 74 bytes hold the decoded signature line: a 2-byte algorithm, an 8-byte key id and a 64-byte
    // Ed25519 signature.
    std::string blob(74, '\0');
    size_t size = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), lines[1].data(),
                                lines[1].size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Changing the first algorithm byte keeps the line valid base64 of the right length, so only
    // the algorithm check can refuse it.
    blob[0] = 'X';
    unknown_algorithm = with_line(1, testing::base64(blob));
  }
  // Each case breaks one thing: the line count, a comment prefix, the base64 form or length, a
  // leading blank, or the algorithm. Only the last case has its own error prefix.
  const struct {
    const char* name;
    std::string signature;
    std::string error_start;
  } cases[] = {
      {"empty", "", "the package signature is malformed"},
      {"three lines", join_lines({lines[0], lines[1], lines[2]}), "the package signature is malformed"},
      {"five lines", join_lines({lines[0], lines[1], lines[2], lines[3], "extra"}),
       "the package signature is malformed"},
      {"no untrusted comment", with_line(0, "comment: x"), "the package signature is malformed"},
      {"no trusted comment", with_line(2, "comment: x"), "the package signature is malformed"},
      {"signature not base64", with_line(1, "!!!!"), "the package signature is malformed"},
      {"signature truncated", with_line(1, lines[1].substr(0, 60)), "the package signature is malformed"},
      {"global signature truncated", with_line(3, lines[3].substr(0, 40)), "the package signature is malformed"},
      {"base64 with blanks", with_line(1, " " + lines[1]), "the package signature is malformed"},
      {"unknown algorithm", unknown_algorithm, "the package signature uses an unknown algorithm"},
  };
  for (const auto& c : cases) {
    const auto result = verify(package_bytes_, c.signature);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
  }
  // Text that is not base64 fails before any line is read, with its own reason.
  const auto not_base64 = verify_encoded_minisign_signature(key_, testing::to_bytes(package_bytes_), "%%%");
  ASSERT_FALSE(not_base64.has_value());
  EXPECT_EQ(not_base64.error(), "the package signature is malformed: it is not base64");
}

TEST_F(MinisignTest, ReadsThePublicKeyFileWithItsKeyIdAndRefusesOtherText) {
  // The comment line names the key id minisign prints, which drops leading zeros (one key in 16).
  const auto comment = lines_of(testing::read_file(keys_.public_file))[0];
  auto key_id = minisign_key_id_text(key_.key_id);
  // Strips leading zeros but keeps at least one digit. For "00AB" the first non-zero digit is at
  // index 2, so "AB" remains; an all-zero id keeps its last '0'.
  key_id.erase(0, std::min(key_id.find_first_not_of('0'), key_id.size() - 1));
  EXPECT_TRUE(comment.ends_with(" " + key_id)) << comment;

  // Empty text, non-base64 text, a single line, a key line that is too short and an extra third
  // line must each be refused with the same prefix.
  for (const std::string& bad : {std::string{}, std::string{"not base64!"}, testing::base64("one line only\n"),
                                testing::base64("untrusted comment: x\nAAAA\n"),
                                testing::base64("untrusted comment: x\n" + lines_of(testing::read_file(
                                                                               keys_.public_file))[1] + "\nmore\n")}) {
    const auto result = parse_minisign_public_key(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(result.error().starts_with("the updater public key is not valid: ")) << result.error();
  }
}

TEST(CompiledInPubkey, IsAMinisignKeyFileOfTwoLinesOf56Characters) {
  const auto settings = compiled_in_settings("1.0.0");
  // 152 base64 characters decode to 114 bytes, which is two lines of 56 characters, each with its
  // newline.
  ASSERT_EQ(settings.pubkey.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(settings.pubkey).has_value());

  std::string file(114, '\0');
  size_t size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), settings.pubkey.data(),
                              settings.pubkey.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(size, 114u);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 56u);
  EXPECT_EQ(lines[1].size(), 56u);
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: minisign public key: ")) << lines[0];
  EXPECT_EQ(file.back(), '\n');
}

}  // namespace
}  // namespace halvern::platform::update
