#pragma once
// The check every call from the page passes before it reaches the command handler or a plugin.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvern::shell {

struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // remote entries only: a glob over the calling page's address
};

struct GrantEntry {
  ExecutionContext context;
  std::vector<std::string> window_patterns;   // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling webview's label
  std::optional<std::size_t> scope_id;
};

struct PluginScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The resolved grant: which plugin commands ("plugin:<group>|<command>") the page may call.
struct PermissionGrant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::string, PluginScope, std::less<>> plugin_scopes;
};

struct Caller {
  bool local = true;        // the page is served from the application's own origin
  std::string url;          // the page's address
  std::string window_label;
  std::string webview_label;
};

// The name is one of the program's own commands: hand it to the command handler.
struct ProgramCommandRoute {};
// The name addresses a plugin and the grant lets it through.
struct PluginRoute {
  std::string plugin;
  std::string command;
  std::vector<GrantEntry> entries;  // the entries that matched the caller
  const PluginScope* scope = nullptr;
};
struct Rejection {
  std::string message;
};
using CheckOutcome = std::variant<ProgramCommandRoute, PluginRoute, Rejection>;

CheckOutcome check_command(const PermissionGrant& grant, std::string_view name, const Caller& caller);

// Texts the page receives as the call's rejection.
std::string not_allowed_message(std::string_view full_name);
std::string not_found_message(std::string_view name);

// Shell-style glob: "*" any run, "?" one character; the whole text must match.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace halvern::shell
