/*
 * Tests for the custom-scheme asset handler. An AssetTable is built from records that hold a key,
 * Brotli-compressed bytes and the plain size. answer_asset_request maps a request URL to a path,
 * looks it up, and returns the status, content type, headers and decompressed body. The fixture
 * compresses a small set of pages in SetUp, so served bodies can be compared with the original
 * text. The cases cover falling back to the page document, .html and directory resolution, percent
 * decoding, origin matching and the error answer.
 */
#include "shell/asset_protocol.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::shell {
namespace {

// Keeps the plain text beside its compressed form so the expected body can be looked up by key.
struct StoredAsset {
  std::string key;
  std::string plain;
  std::vector<unsigned char> compressed;
};

// A table like the built interface's: page document, script, stylesheet, favicon.
class AssetProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<!doctype html><html><head><title>Halvern</title></head><body><div id=root></div></body></html>");
    add("/assets/index-CjjB9FHd.js", "console.log('interface');");
    add("/assets/index-CO9nKFTP.css", "body{margin:0}");
    add("/favicon.svg", "not really an svg, served as one all the same");
    add("/docs/index.html", "<p>docs</p>");
    add("/about.html", "<p>about</p>");
    // Each record takes the compressed bytes and the plain length, which is the size the
    // decompressed body should have.
    for (const auto& a : stored_) records_.push_back({a.key, a.compressed, a.plain.size()});
    table_ = AssetTable(records_);
  }

  void add(std::string key, std::string plain) {
    // The buffer is sized to Brotli's worst-case bound plus spare room, so compression cannot run
    // out of space.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // size goes in as the buffer's capacity and comes back as the compressed length; resize then
    // trims to it.
    std::size_t size = out.size();
    // ASSERT in a void helper returns from add on failure, so a failed compression stores nothing
    // for that key.
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      out.data()));
    out.resize(size);
    stored_.push_back({std::move(key), std::move(plain), std::move(out)});
  }

  std::string plain_of(const std::string& key) const {
    for (const auto& a : stored_)
      if (a.key == key) return a.plain;
    // An unknown key gives an empty string.
    return {};
  }

  static std::string body_text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

  std::vector<StoredAsset> stored_;
  std::vector<AssetRecord> records_;
  AssetTable table_;
};

// The root, the bare host and unknown extensionless paths serve /index.html. Query and fragment
// are cut and percent escapes are decoded. "/about" finds "/about.html" and "/docs" finds
// "/docs/index.html", and a doubled slash or a backslash still reaches the stylesheet. Other
// schemes, and hosts that only start with "localhost", get the page document.
TEST_F(AssetProtocolTest, AnswersEachUrlWithTheRightAssetAndType) {
  struct Case {
    std::string url, served_key, content_type;
  };
  const std::vector<Case> cases = {
      {"halvern://localhost/", "/index.html", "text/html"},
      {"halvern://localhost", "/index.html", "text/html"},
      {"halvern://localhost/index.html", "/index.html", "text/html"},
      {"halvern://localhost/certificados", "/index.html", "text/html"},
      {"halvern://localhost/login/", "/index.html", "text/html"},
      {"halvern://localhost/assets/index-CjjB9FHd.js?v=3", "/assets/index-CjjB9FHd.js", "text/javascript"},
      {"halvern://localhost/assets/index-CO9nKFTP.css#x", "/assets/index-CO9nKFTP.css", "text/css"},
      {"halvern://localhost/ind%65x.html", "/index.html", "text/html"},
      {"halvern://localhost/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"halvern://localhost/about", "/about.html", "text/html"},
      {"halvern://localhost/docs", "/docs/index.html", "text/html"},
      {"halvern://localhost//assets\\index-CO9nKFTP.css", "/assets/index-CO9nKFTP.css", "text/css"},
      // The type follows the requested path, not the asset found in its place.
      {"halvern://localhost/missing.js", "/index.html", "text/javascript"},
      {"https://elsewhere.example/assets/index-CjjB9FHd.js", "/index.html", "text/html"},
      // A longer host is another origin, not a path of ours.
      {"halvern://localhostX/assets/index-CjjB9FHd.js", "/index.html", "text/html"},
      {"halvern://localhost.evil/favicon.svg", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse r = answer_asset_request(c.url, table_);
    // Every case answers 200, fallbacks included.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(body_text(r), plain_of(c.served_key));
    // The type is a header as well, so the page's fetch() sees it.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", c.content_type}, {"Access-Control-Allow-Origin", "halvern://localhost"}}));
  }
}

// The path comes back without its leading or trailing slash and without the query, percent-decoded
// to UTF-8. The root, or any other origin, gives "index.html".
TEST_F(AssetProtocolTest, RequestedPathDecodesAndCutsAsTheLookupNeeds) {
  EXPECT_EQ(requested_asset_path("halvern://localhost/"), "index.html");
  EXPECT_EQ(requested_asset_path("halvern://localhost/login/?a=1"), "login");
  EXPECT_EQ(requested_asset_path("halvern://localhost/a%20b"), "a b");
  EXPECT_EQ(requested_asset_path("halvern://localhost/%C3%A9"), "\xC3\xA9");
  // Bytes that are not UTF-8 become replacement characters.
  EXPECT_EQ(requested_asset_path("halvern://localhost/x%FFy"), "x\xEF\xBF\xBDy");
  // An escape run that stops partway through a multibyte character becomes a single replacement
  // character.
  EXPECT_EQ(requested_asset_path("halvern://localhost/%E2%82"), "\xEF\xBF\xBD");
  // A lone or broken escape stays as it is.
  EXPECT_EQ(requested_asset_path("halvern://localhost/100%"), "100%");
  EXPECT_EQ(requested_asset_path("halvern://localhost/%zz"), "%zz");
  // Only the exact origin gives a path.
  EXPECT_EQ(requested_asset_path("halvern://localhostX/login"), "index.html");
}

// Decompressing the same stored asset twice gives equal, non-empty bytes.
TEST_F(AssetProtocolTest, TwoRequestsGiveIdenticalBytes) {
  auto a = answer_asset_request("halvern://localhost/assets/index-CjjB9FHd.js", table_);
  auto b = answer_asset_request("halvern://localhost/assets/index-CjjB9FHd.js", table_);
  EXPECT_EQ(a.body, b.body);
  EXPECT_FALSE(a.body.empty());
}

// With an empty table even the fallback page is missing. The answer is 500 text/plain naming the
// requested path: "index.html" for the root, and the trimmed "certificados" for the directory URL.
// The same CORS header is still sent.
TEST(AssetProtocolNoPage, MissingPageDocumentAnswers500WithTheRequestedPath) {
  AssetTable empty;
  for (auto [url, path] : {std::pair{"halvern://localhost/", "index.html"},
                           std::pair{"halvern://localhost/certificados/", "certificados"}}) {
    AssetResponse r = answer_asset_request(url, empty);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), std::string("asset not found: ") + path);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "halvern://localhost"}}));
  }
}

// A stream that does not decompress makes get return no value instead of bytes. The lookup is also
// case-sensitive, so "/INDEX.html" finds nothing.
TEST(AssetTableLookup, CorruptStreamIsNotServed) {
  static const unsigned char garbage[] = {1, 2, 3, 4, 5};
  AssetRecord records[] = {{"/index.html", garbage, 100}};
  AssetTable table(records);
  EXPECT_FALSE(table.get("/index.html").has_value());
  EXPECT_FALSE(table.get("/INDEX.html").has_value());
}

}  // namespace
}  // namespace halvern::shell
