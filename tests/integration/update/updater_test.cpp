/*
 * Drives Updater end to end over real HTTPS. The fixture publishes a manifest and a signed package
 * on the loopback server, then builds an Updater that points at it with the release public key and
 * a recording installer. One test follows check and then download_and_install. Another loops over
 * forged, malformed, downgraded and oversized offers that must all fail before any installer runs.
 * A third checks that a non-zero installer exit becomes an error.
 */
#include "platform/update/curl_fetcher.hpp"
#include "platform/update/updater.hpp"
#include "https_test_server.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace halvern::platform::update {
namespace {

using testing::HttpsTestServer;
using testing::test_certificates;
using Json = nlohmann::ordered_json;

constexpr const char* kManifestPath = "/public/app/latest";
constexpr const char* kPackagePath = "/dl/halvern-app_1.1.0_amd64.deb";

// The vendor's release host on loopback, a release key, and a recorder in the installer's place.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testing::make_key_pair(dir_, "release");
    // The length 24 keeps the embedded NUL, 0x01 and 0x02 bytes. The 'p' run starts at offset 24,
    // and the signature is made once, over the file written here.
    package_ = std::string("!<arch>\ndebian-binary\0\x01\x02", 24) + std::string(50000, 'p');
    testing::write_file(dir_ / "halvern.deb", package_);
    signature_ = testing::sign_file(keys_, dir_ / "halvern.deb");
    recorder_ = testing::make_installer_recorder(dir_);
  }

  // The package is served as given, whatever the signature covers, so mismatched pairs can be
  // published; the signature is base64-encoded into the manifest.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    server_.serve(kPackagePath, package);
    server_.serve(kManifestPath, Json{{"version", version},
                                      {"notes", "Melhorias"},
                                      {"pub_date", "2024-05-01T12:00:00Z"},
                                      {"platforms",
                                       {{"linux-x86_64",
                                         {{"signature", testing::base64(signature)}, {"url", server_.url(kPackagePath)}}}}}}
                                     .dump());
  }

  // An empty endpoint means the fixture's manifest URL. The " -y" suffix lets the test see that
  // extra arguments come before the package path.
  Updater updater(std::string endpoint = {}) const {
    return Updater{UpdaterSettings{.endpoint = endpoint.empty() ? server_.url(kManifestPath) : endpoint,
                                   .pubkey = keys_.encoded_public_file,
                                   .current_version = "1.0.0",
                                   .installer_command = recorder_.script.string() + " -y"},
                   make_curl_fetcher({.extra_ca_file = test_certificates().ca.string()})};
  }

  testing::TempDir dir_;
  HttpsTestServer server_{test_certificates().server_cert, test_certificates().server_key};
  testing::MinisignKeyPair keys_;
  std::string package_;
  std::string signature_;
  testing::InstallerRecorder recorder_;
};

TEST_F(UpdaterTest, AVerifiedPackageIsHandedToTheInstaller) {
  publish("1.1.0", package_, signature_);
  const auto offer = updater().check();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  // Maps the offer to available, version, currentVersion, and body, which carries the notes.
  const auto record = update_record_json(**offer);
  EXPECT_EQ(record["available"], true);
  EXPECT_EQ(record["version"], "1.1.0");
  EXPECT_EQ(record["currentVersion"], "1.0.0");
  EXPECT_EQ(record["body"], "Melhorias");

  const auto installed = updater().download_and_install(**offer);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  ASSERT_TRUE(recorder_.ran());
  const auto record_text = testing::read_file(recorder_.record);
  ASSERT_TRUE(record_text.starts_with("-y\n")) << record_text;
  // The record is "-y\n", then the path, then one final character, the line end; for
  // "-y\n/t/a.deb\n" (size 13), substr(3, 9) gives "/t/a.deb".
  const std::filesystem::path handed{record_text.substr(3, record_text.size() - 4)};
  EXPECT_EQ(handed.extension(), ".deb");
  // The recorder's copy lets the content be checked after the updater's own file is gone.
  EXPECT_EQ(testing::read_file(recorder_.copy), package_);
  EXPECT_FALSE(std::filesystem::exists(handed)) << "the private copy is removed once the installer is done";
}

TEST_F(UpdaterTest, RefusesEveryUntrustworthyOfferWithoutRunningTheInstaller) {
  testing::TempDir other_dir;
  const auto other_keys = testing::make_key_pair(other_dir, "other");
  std::string one_byte_changed = package_;
  // Offset 30 is inside the 'p' run, so flipping bit 0x20 turns it into 'P'.
  one_byte_changed[30] ^= 0x20;
  std::string changed_comment = signature_;
  const auto comment_at = changed_comment.find("\ntrusted comment: ");
  ASSERT_NE(comment_at, std::string::npos);
  // Swaps the 18-character marker for the same text plus '9', which prepends a character to the
  // comment while leaving the signature lines as they were.
  changed_comment.replace(comment_at, 18, "\ntrusted comment: 9");

  // Each case publishes something, may override the endpoint, and states the prefix the error must
  // start with.
  const struct {
    const char* name;
    std::function<void()> publish;
    std::string endpoint;
    std::string error_start;
  } cases[] = {
      {"one byte changed", [&] { publish("1.1.0", one_byte_changed, signature_); }, {},
       "the package does not match its signature"},
      {"another key", [&] { publish("1.1.0", package_, testing::sign_file(other_keys, dir_ / "halvern.deb")); }, {},
       "the package was signed with another key"},
      {"legacy signature",
       [&] { publish("1.1.0", package_, testing::sign_file(keys_, dir_ / "halvern.deb", {.legacy = true})); }, {},
       "the package signature uses the legacy unhashed minisign form"},
      {"changed trusted comment", [&] { publish("1.1.0", package_, changed_comment); }, {},
       "the trusted comment of the package signature has been altered"},
      {"signature not base64", [&] { server_.serve(kPackagePath, package_);
         server_.serve(kManifestPath, R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":")" +
                                          server_.url(kPackagePath) + R"(","signature":"???"}}})"); }, {},
       "the package signature is malformed"},
      {"manifest over plain http", [&] { publish("1.1.0", package_, signature_); },
       "http://127.0.0.1:1/public/app/latest", "refusing a URL that is not https"},
      {"same version", [&] { publish("1.0.0", package_, signature_); }, {}, "no newer version is offered"},
      {"older version", [&] { publish("0.9.9", package_, signature_); }, {}, "no newer version is offered"},
      {"manifest not JSON", [&] { server_.serve(kManifestPath, "<html>maintenance</html>"); }, {},
       "the release manifest is not JSON"},
      {"no manifest", [] {}, {}, "GET "},
      {"manifest nested 200,000 deep", [&] {
         publish("1.1.0", package_, signature_);
         // The fields are valid, but "x" holds arrays nested 200,000 deep, and the parse error
         // must name the recursion limit.
         server_.serve(kManifestPath, R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":")" +
                                          server_.url(kPackagePath) + R"(","signature":")" +
                                          testing::base64(signature_) + R"("}},"x":)" + std::string(200000, '[') +
                                          std::string(200000, ']') + "}"); }, {},
       "the release manifest is not JSON: recursion limit exceeded"},
      {"manifest over 1 MiB", [&] {
         publish("1.1.0", package_, signature_);
         // The notes alone are kMaxManifestBytes long, so with the JSON framing the body is over
         // the limit; the fetcher refuses it before any parsing, and the message shows the limit
         // as 1048576.
         server_.serve(kManifestPath, R"({"version":"1.1.0","notes":")" + std::string(kMaxManifestBytes, 'n') + "\"}"); },
       {}, "GET " + server_.url(kManifestPath) + " failed: the answer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Clearing between cases keeps earlier routes from leaking in; "no manifest" relies on it to
    // get a 404, whose error starts with "GET ".
    server_.clear();
    c.publish();
    const auto result = updater(c.endpoint).check_download_and_install();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
    // The recorder is shared, so a single run in any case would also fail every later case.
    EXPECT_FALSE(recorder_.ran()) << c.name;
  }
}

TEST_F(UpdaterTest, AFailingInstallerIsReportedAsAnError) {
  // A recorder whose script exits with 100. It is built inline because the fixture's updater()
  // always uses recorder_.
  const auto failing = testing::make_installer_recorder(dir_, 100);
  publish("1.1.0", package_, signature_);
  const Updater updater{UpdaterSettings{.endpoint = server_.url(kManifestPath),
                                        .pubkey = keys_.encoded_public_file,
                                        .current_version = "1.0.0",
                                        .installer_command = failing.script.string()},
                        make_curl_fetcher({.extra_ca_file = test_certificates().ca.string()})};
  const auto result = updater.check_download_and_install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the installer \"" + failing.script.string() + "\" failed with exit code 100");
}

}  // namespace
}  // namespace halvern::platform::update
