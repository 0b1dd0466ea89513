/*
 * Tests for the command permission check. check_command takes a PermissionGrant, a command name
 * and a Caller, and yields one of three outcomes: a route to the program's own commands, a route
 * to a plugin command along with its scope, or a rejection with a message. Most tests use the
 * grant from the application context, and one hand-built grant covers denied entries and remote
 * URL patterns. glob_matches is tested on its own. The application context's fixed values and the
 * building of the updater endpoint are checked last.
 */
#include "shell/permissions.hpp"

#include "context/application_context.hpp"

#include <gtest/gtest.h>

namespace halvern::shell {
namespace {

// local_main is a local caller from the app's origin in window "main"; remote_main is a non-local
// page in that same window.
Caller local_main() { return Caller{true, "halvern://localhost/", "main", "main"}; }
Caller remote_main() { return Caller{false, "https://elsewhere.example/", "main", "main"}; }

// Turns an outcome into short text, so each table row compares one string.
std::string outcome_text(const CheckOutcome& outcome) {
  if (std::holds_alternative<ProgramCommandRoute>(outcome)) return "program";
  if (auto* route = std::get_if<PluginRoute>(&outcome)) return "plugin " + route->plugin + " " + route->command;
  // Anything that is neither route must be a Rejection; otherwise std::get throws and the test
  // fails.
  return "rejected " + std::get<Rejection>(outcome).message;
}

// Plugin names take the form "plugin:<plugin>|<command>", and only listed ones pass for a local
// caller in "main". Plugin names are case-sensitive, and a name without "|" is rejected. Names
// without the plugin prefix are routed to the program whether or not such a command exists.
TEST(PermissionCheck, OutcomesOfTheGrant) {
  const PermissionGrant grant = context::permission_grant();
  struct Case {
    std::string name;
    Caller caller;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plugin:window|set_title", local_main(), "plugin window set_title"},
      {"plugin:app|version", local_main(), "plugin app version"},
      {"plugin:updater|download_and_install", local_main(), "plugin updater download_and_install"},
      {"plugin:opener|open_url", local_main(), "plugin opener open_url"},
      {"plugin:window|set_size", local_main(), "rejected Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|hide", local_main(), "rejected Command plugin:window|hide not allowed by ACL"},
      {"plugin:sql|select", local_main(), "rejected Command plugin:sql|select not allowed by ACL"},
      {"plugin:process|restart", local_main(), "rejected Command plugin:process|restart not allowed by ACL"},
      {"plugin:app|default_window_icon", local_main(),
       "rejected Command plugin:app|default_window_icon not allowed by ACL"},
      {"plugin:Window|set_title", local_main(), "rejected Command plugin:Window|set_title not allowed by ACL"},
      {"plugin:window", local_main(), "rejected Command plugin:window not allowed by ACL"},
      {"check_auth_command", local_main(), "program"},
      {"no_such_command", local_main(), "program"},
      // Every entry is local: a remote page reaches neither plugins nor the program's commands.
      {"plugin:app|version", remote_main(), "rejected Command plugin:app|version not allowed by ACL"},
      {"check_auth_command", remote_main(), "rejected Command check_auth_command not allowed by ACL"},
      // The grant names the window "main" only.
      {"plugin:app|version", Caller{true, "halvern://localhost/", "other", "other"},
       "rejected Command plugin:app|version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(check_command(grant, c.name, c.caller)), c.expected);
  }
}

// Each of the 99 allowed names has exactly one local entry for window "main", and nothing is
// denied. The open_url route carries its scope, which holds four URL patterns: mailto first and
// https last.
TEST(PermissionCheck, GrantHoldsThe99CommandsAndTheOpenerScope) {
  const PermissionGrant grant = context::permission_grant();
  EXPECT_EQ(grant.allowed.size(), 99u);
  EXPECT_TRUE(grant.denied.empty());
  for (const auto& [name, entries] : grant.allowed) {
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].context.kind, ExecutionContext::Kind::Local);
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
  }
  auto route = check_command(grant, "plugin:opener|open_url", local_main());
  ASSERT_TRUE(std::holds_alternative<PluginRoute>(route));
  const PluginScope* scope = std::get<PluginRoute>(route).scope;
  ASSERT_NE(scope, nullptr);
  ASSERT_EQ(scope->allow.size(), 4u);
  EXPECT_EQ(scope->allow[0]["url"], "mailto:*");
  EXPECT_EQ(scope->allow[3]["url"], "https://*");
}

TEST(PermissionCheck, DeniedEntryWinsAndRemoteEntriesMatchTheirPattern) {
  PermissionGrant grant;
  GrantEntry remote{{ExecutionContext::Kind::Remote, "https://*.example/*"}, {"main"}, {}, std::nullopt};
  grant.allowed["plugin:app|name"] = {remote};
  EXPECT_EQ(outcome_text(check_command(grant, "plugin:app|name", Caller{false, "https://a.example/x", "main", ""})),
            "plugin app name");
  EXPECT_EQ(outcome_text(check_command(grant, "plugin:app|name", Caller{false, "https://a.other/x", "main", ""})),
            "rejected Command plugin:app|name not allowed by ACL");
  grant.denied["plugin:app|name"] = {remote};
  EXPECT_EQ(outcome_text(check_command(grant, "plugin:app|name", Caller{false, "https://a.example/x", "main", ""})),
            "rejected Command plugin:app|name not allowed by ACL");
}

// '*' matches any run of characters, including none ("m*n" on "mn", "*" on ""). '?' matches
// exactly one character. The pattern must cover the whole text, so "main" matches neither "main2"
// nor "mai", and "a*b*c" fails on text missing the final c.
TEST(PermissionCheck, GlobPatterns) {
  EXPECT_TRUE(glob_matches("main", "main"));
  EXPECT_FALSE(glob_matches("main", "main2"));
  EXPECT_FALSE(glob_matches("main", "mai"));
  EXPECT_TRUE(glob_matches("m*n", "mn"));
  EXPECT_TRUE(glob_matches("m?in", "main"));
  EXPECT_TRUE(glob_matches("*", ""));
  EXPECT_TRUE(glob_matches("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_matches("a*b*c", "axxbyy"));
}

// The single window is 1000 by 550 and not resizable. The icon is 128 wide, and 65536 RGBA bytes =
// 128 * 128 * 4, so it is square.
TEST(ApplicationContext, ValuesTheShellReadsAndTheUpdaterEndpoint) {
  auto ctx = context::application_context();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Halvern");
  EXPECT_EQ(ctx->version, "1.0.0");
  EXPECT_EQ(ctx->identifier, "com.ostwick.halvern-app");
  ASSERT_EQ(ctx->windows.size(), 1u);
  EXPECT_EQ(ctx->windows[0].label, "main");
  EXPECT_EQ(ctx->windows[0].title, "Halvern");
  EXPECT_EQ(ctx->windows[0].width, 1000);
  EXPECT_EQ(ctx->windows[0].height, 550);
  EXPECT_FALSE(ctx->windows[0].resizable);
  EXPECT_EQ(ctx->default_window_icon.width, 128);
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 65536u);
  EXPECT_EQ(ctx->plugins["sql"]["preload"], nlohmann::json::array({"sqlite:halvern.db"}));
  EXPECT_TRUE(ctx->assets.get("/index.html").has_value());

  // updater_endpoint appends "/public/app/latest" to an https base and keeps any port. Plain http,
  // or a base with no host, gives no value.
  EXPECT_EQ(context::updater_endpoint("https://api.example.com").value(), "https://api.example.com/public/app/latest");
  EXPECT_EQ(context::updater_endpoint("https://127.0.0.1:8443").value(), "https://127.0.0.1:8443/public/app/latest");
  EXPECT_FALSE(context::updater_endpoint("http://api.example.com").has_value());
  EXPECT_FALSE(context::updater_endpoint("https://").has_value());
}

}  // namespace
}  // namespace halvern::shell
