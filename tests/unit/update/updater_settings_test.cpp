/*
 * Checks the two sources of updater settings. settings_from_plugin_config must take an object with
 * exactly one endpoint and a non-empty pubkey, and carry the given version and installer command
 * through. compiled_in_settings must give an https endpoint whose path is /public/app/latest, plus
 * a non-empty installer command.
 */
#include "platform/update/compiled_in_settings.hpp"
#include "platform/update/updater_settings.hpp"

#include <gtest/gtest.h>

namespace halvern::platform::update {
namespace {

TEST(UpdaterSettings, ComeFromThePluginConfigWithItsOneEndpoint) {
  const auto settings = settings_from_plugin_config(
      {{"endpoints", {"https://vendor.example/public/app/latest"}}, {"pubkey", "cHVia2V5"}}, "1.0.0", "install -y");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->endpoint, "https://vendor.example/public/app/latest");
  EXPECT_EQ(settings->pubkey, "cHVia2V5");
  EXPECT_EQ(settings->current_version, "1.0.0");
  EXPECT_EQ(settings->installer_command, "install -y");

  // Refused, in order: a non-object, no endpoints, an empty endpoint list, two endpoints, no
  // pubkey and an empty pubkey.
  for (const nlohmann::json& bad : {nlohmann::json::array(), nlohmann::json{{"pubkey", "k"}},
                                    nlohmann::json{{"endpoints", nlohmann::json::array()}, {"pubkey", "k"}},
                                    nlohmann::json{{"endpoints", {"https://a/x", "https://b/x"}}, {"pubkey", "k"}},
                                    nlohmann::json{{"endpoints", {"https://a/x"}}},
                                    nlohmann::json{{"endpoints", {"https://a/x"}}, {"pubkey", ""}}}) {
    EXPECT_FALSE(settings_from_plugin_config(bad, "1.0.0", "x").has_value()) << bad.dump();
  }
}

TEST(UpdaterSettings, CompiledInEndpointIsOnTheVendorHost) {
  const auto settings = compiled_in_settings("1.0.0");
  EXPECT_TRUE(settings.endpoint.starts_with("https://")) << settings.endpoint;
  EXPECT_TRUE(settings.endpoint.ends_with("/public/app/latest")) << settings.endpoint;
  // The first slash after the scheme must be where /public begins. So a host followed directly by
  // /public/app/latest passes, and one with an extra segment before /public fails.
  EXPECT_EQ(settings.endpoint.find("/public"), settings.endpoint.find('/', std::string("https://").size()));
  EXPECT_FALSE(settings.installer_command.empty());
}

}  // namespace
}  // namespace halvern::platform::update
