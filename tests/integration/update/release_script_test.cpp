/*
 * Runs the scripts/release program from the source tree with a fresh release key pair. It checks
 * that the program rejects bad arguments, and that what it publishes is accepted end to end. The
 * package and manifest it writes are served over loopback HTTPS. An Updater holding the matching
 * public key then fetches the manifest, verifies the package and hands it to a recording
 * installer.
 */
#include "platform/update/curl_fetcher.hpp"
#include "platform/update/updater.hpp"
#include "https_test_server.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

using testing::HttpsTestServer;
using testing::test_certificates;
using Json = nlohmann::ordered_json;

// HALVERN_SOURCE_DIR is pasted by literal concatenation, so it must be a string literal defined at
// build time.
const std::string kReleaseScript = HALVERN_SOURCE_DIR "/scripts/release";

// What scripts/release publishes is what the updater accepts.
TEST(ReleaseScript, SignsAndWritesAManifestTheUpdaterInstallsFrom) {
  testing::TempDir dir;
  const auto keys = testing::make_key_pair(dir, "release");
  const auto recorder = testing::make_installer_recorder(dir);
  const auto out = dir / "out";
  std::filesystem::create_directory(out);
  const std::string package_name = "halvern-app_1.2.0_amd64.deb";
  // 40004 bytes ending in a NUL and "end", so stopping at a zero byte anywhere along the way would
  // shorten the installed copy.
  const std::string package = std::string(40000, 'd') + std::string("\0end", 4);
  testing::write_file(out / package_name, package);

  HttpsTestServer server{test_certificates().server_cert, test_certificates().server_key};
  // The arguments are the secret key, the package path, the version, a base URL ending in '/', and
  // notes with quotes, non-ASCII text and a newline to test JSON escaping. The package URL is the
  // base URL plus the file name.
  ASSERT_EQ(testing::run_command({kReleaseScript, "--secret-key", keys.secret_file.string(),
                                  (out / package_name).string(), "1.2.0", server.url("/releases/"),
                                  "Notas \"da\" versão\nlinha 2"}),
            0);
  // The signature is written beside the package, and latest.json goes in the same directory.
  ASSERT_TRUE(std::filesystem::exists(out / (package_name + ".minisig")));
  const Json manifest = Json::parse(testing::read_file(out / "latest.json"));
  EXPECT_EQ(manifest["version"], "1.2.0");
  EXPECT_EQ(manifest["notes"], "Notas \"da\" versão\nlinha 2");
  EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server.url("/releases/" + package_name));

  // Serves the manifest as nlohmann re-serialises it, not the script's own bytes; the package goes
  // at the path the manifest names.
  server.serve("/public/app/latest", manifest.dump());
  server.serve("/releases/" + package_name, package);
  // Current version 1.0.0 is older than 1.2.0, so an update is offered.
  const Updater updater{UpdaterSettings{.endpoint = server.url("/public/app/latest"),
                                        .pubkey = keys.encoded_public_file,
                                        .current_version = "1.0.0",
                                        .installer_command = recorder.script.string()},
                        make_curl_fetcher({.extra_ca_file = test_certificates().ca.string()})};
  const auto result = updater.check_download_and_install();
  ASSERT_TRUE(result.has_value()) << result.error();
  // recorder.copy holds the bytes the installer was given.
  EXPECT_EQ(testing::read_file(recorder.copy), package);
}

// Every rejected call must exit non-zero and leave no latest.json. The rejected versions lack a
// patch part, carry a 'v' prefix, or have a leading-zero numeric pre-release; a plain http base
// URL and a missing key file also fail. The last call shows that a pre-release with build metadata
// is accepted.
TEST(ReleaseScript, RefusesABadVersionAPlainHttpBaseUrlAndAMissingKey) {
  testing::TempDir dir;
  const auto keys = testing::make_key_pair(dir, "release");
  testing::write_file(dir / "p.deb", "package");
  const auto release = [&](const std::string& version, const std::string& base_url, const std::string& key) {
    return testing::run_command({kReleaseScript, "--secret-key", key, (dir / "p.deb").string(), version, base_url});
  };
  const auto key = keys.secret_file.string();
  EXPECT_NE(release("1.2", "https://vendor.example/dl", key), 0);
  EXPECT_NE(release("v1.2.0", "https://vendor.example/dl", key), 0);
  EXPECT_NE(release("1.2.0-01", "https://vendor.example/dl", key), 0);
  EXPECT_NE(release("1.2.0", "http://vendor.example/dl", key), 0);
  EXPECT_NE(release("1.2.0", "https://vendor.example/dl", (dir / "absent.key").string()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "latest.json"));
  EXPECT_EQ(release("1.2.0-rc.1+b7", "https://vendor.example/dl", key), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "latest.json"));
}

}  // namespace
}  // namespace halvern::platform::update
