/*
 * Checks read_release_manifest, which turns a downloaded manifest body and the running version
 * into an error text, no offer, or an Update record, and update_record_json, which renders that
 * record. Manifests are built with ordered_json, so dump keeps key order and the record's rawJson
 * can be compared byte for byte with the text that was read. Accepted cases expect the
 * linux-x86_64 package to be chosen. The refusal table pins each exact error message, and
 * nested_in_manifest probes the reader's nesting limit.
 */
#include "platform/update/release_manifest.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

using Json = nlohmann::ordered_json;

// Copies the text into the byte vector the reader takes. The current version defaults to 1.0.0,
// and no test here passes another, so every manifest version is judged against 1.0.0.
std::expected<std::optional<Update>, std::string> read(const std::string& body, const char* current = "1.0.0") {
  const std::vector<unsigned char> bytes(body.begin(), body.end());
  return read_release_manifest(bytes, current);
}

// Offers both a Windows and a Linux package, so the tests show the reader takes the linux-x86_64
// entry and ignores the other.
Json manifest(const char* version) {
  return Json{{"version", version},
              {"notes", "Correções"},
              {"pub_date", "2024-05-01T12:00:00Z"},
              {"platforms",
               {{"windows-x86_64", {{"url", "https://vendor.example/x.msi"}, {"signature", "c2ln"}}},
                {"linux-x86_64", {{"url", "https://vendor.example/halvern_1.1.0_amd64.deb"}, {"signature", "c2ln"}}}}}};
}

// A newer manifest with one more key whose value is nested `depth` arrays deep.
std::string nested_in_manifest(int depth) {
  std::string text = manifest("1.1.0").dump();
  // Drops the dumped object's closing brace so one more key can be appended before a new brace;
  // e.g. depth 2 appends ,"x":[[]]} to the text.
  text.pop_back();
  return text + R"(,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ReleaseManifest, ANewerVersionGivesTheUpdateRecord) {
  const auto text = manifest("1.1.0").dump();
  const auto result = read(text);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const Update& update = **result;
  EXPECT_EQ(update.download_url, "https://vendor.example/halvern_1.1.0_amd64.deb");
  EXPECT_EQ(update.signature, "c2ln");

  // The record puts the running version as currentVersion, pub_date as date, notes as body and the
  // whole manifest as rawJson, in that key order; the comparison is on dumped text, so both key
  // order and the exact raw text matter.
  EXPECT_EQ(update_record_json(update).dump(),
            R"({"available":true,"version":"1.1.0","currentVersion":"1.0.0","date":"2024-05-01T12:00:00Z",)"
            R"("body":"Correções","rawJson":)" + text + "}");
}

TEST(ReleaseManifest, MissingOrNullNotesAndDateBecomeNull) {
  Json without = manifest("2.0.0");
  // An absent notes key and an explicit null pub_date are both accepted, and each comes out as
  // JSON null rather than as an empty string.
  without.erase("notes");
  without["pub_date"] = nullptr;
  const auto result = read(without.dump());
  // The message uses error() only when the outer result holds an error, since there is no error to
  // read when it holds a value.
  ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
  const auto record = update_record_json(**result);
  EXPECT_TRUE(record["date"].is_null());
  EXPECT_TRUE(record["body"].is_null());
}

TEST(ReleaseManifest, AVersionThatIsNotNewerOffersNothing) {
  // Equal, older, a pre-release of the same version and a build-metadata variant all give an empty
  // optional rather than an error: 1.0.0-rc.1 ranks below 1.0.0, and 1.0.0+rebuild ranks equal to
  // it.
  for (const char* version : {"1.0.0", "0.9.0", "1.0.0-rc.1", "1.0.0+rebuild", "0.0.1"}) {
    const auto result = read(manifest(version).dump());
    ASSERT_TRUE(result.has_value()) << version << ": " << result.error();
    EXPECT_FALSE(result->has_value()) << version;
  }
  // Not newer is decided before the package entry is looked at.
  const auto no_platform = read(R"({"version":"1.0.0","platforms":{}})");
  ASSERT_TRUE(no_platform.has_value());
  EXPECT_FALSE(no_platform->has_value());
  // A pre-release of a later version is newer.
  const auto pre = read(manifest("1.1.0-beta.1").dump());
  ASSERT_TRUE(pre.has_value() && pre->has_value());
}

TEST(ReleaseManifest, NestingUpToTheReadersLimitIsKeptInTheRecord) {
  // 127 nested arrays are accepted and rawJson dumps back to the very same text, while 128 are
  // refused with the parser's recursion message, so the limit lies between the two.
  const auto result = read(nested_in_manifest(127));
  ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error());
  EXPECT_EQ(update_record_json(**result)["rawJson"].dump(), nested_in_manifest(127));
  EXPECT_EQ(read(nested_in_manifest(128)).error(), "the release manifest is not JSON: recursion limit exceeded");
}

TEST(ReleaseManifest, RefusesWhatIsNotAUsableManifest) {
  // Applies one change to an otherwise valid, newer manifest, so each case fails only for the
  // thing it names.
  auto with = [](auto change) {
    Json m = manifest("1.1.0");
    change(m);
    return m.dump();
  };
  // The parse errors repeat the JSON library's position and reason after the manifest prefix. The
  // truncated body keeps only 40 characters, so the end of input falls at column 41. The NUL byte
  // sits right after the dumped text, so its column is that text's length plus one. Notes of
  // kMaxManifestBytes characters alone push the body past the size limit. A 200,000-deep body gets
  // the same recursion message as 128.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "<html>502 Bad Gateway</html>",
       "the release manifest is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"empty", "",
       "the release manifest is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"truncated", manifest("1.1.0").dump().substr(0, 40),
       "the release manifest is not JSON: parse error at line 1, column 41: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
      {"array", "[1,2]", "the release manifest is not a JSON object"},
      {"no version", with([](Json& m) { m.erase("version"); }), "the release manifest has no text \"version\""},
      {"numeric version", with([](Json& m) { m["version"] = 2; }), "the release manifest has no text \"version\""},
      {"bad version", with([](Json& m) { m["version"] = "1.1-session-7f3a"; }),
       "the release manifest's \"version\" is not a semantic version"},
      {"notes not text", with([](Json& m) { m["notes"] = Json::array(); }),
       "the release manifest's \"notes\" is not a text"},
      {"no platforms", with([](Json& m) { m.erase("platforms"); }), "the release manifest has no \"platforms\" object"},
      {"no linux package", with([](Json& m) { m["platforms"].erase("linux-x86_64"); }),
       "the release manifest offers no package for linux-x86_64"},
      {"no url", with([](Json& m) { m["platforms"]["linux-x86_64"].erase("url"); }),
       "the release manifest has no text \"url\" for linux-x86_64"},
      {"no signature", with([](Json& m) { m["platforms"]["linux-x86_64"].erase("signature"); }),
       "the release manifest has no text \"signature\" for linux-x86_64"},
      {"plain http package", with([](Json& m) { m["platforms"]["linux-x86_64"]["url"] = "http://vendor.example/a.deb"; }),
       "the release manifest's \"url\" for linux-x86_64 is not an https URL"},
      {"nested 200,000 deep", nested_in_manifest(200000), "the release manifest is not JSON: recursion limit exceeded"},
      {"larger than 1 MiB", with([](Json& m) { m["notes"] = std::string(kMaxManifestBytes, 'n'); }),
       "the release manifest is larger than 1 MiB"},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest("1.1.0").dump(),
       "the release manifest is not JSON: parse error at line 1, column 1: byte-order mark before the value"},
      {"junk after a NUL byte", manifest("1.1.0").dump() + std::string("\0junk", 5),
       "the release manifest is not JSON: parse error at line 1, column " +
           std::to_string(manifest("1.1.0").dump().size() + 1) + ": NUL byte"},
  };
  // Every case must fail and its message must match exactly, so any change of wording in the
  // reader breaks this table.
  for (const auto& c : cases) {
    const auto result = read(c.body);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace halvern::platform::update
