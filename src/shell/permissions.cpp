/*
 * Decides whether a call from the page may go on, and where to. Names without the "plugin:" prefix
 * are routed by the caller's locality alone. For plugin names, the grant's denied and allowed
 * entries under that exact full name are filtered to those that fit the caller; any denial wins,
 * and otherwise the fitting allowed entries and the group's scope make up the route.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace halvern::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An entry with no window and no webview patterns fits no caller, since both any_of calls then
// return false.
bool entry_matches(const GrantEntry& entry, const Caller& caller) {
  bool context_ok = entry.context.kind == ExecutionContext::Kind::Local
                        ? caller.local
                        : !caller.local && glob_matches(entry.context.url_pattern, caller.url);
  if (!context_ok) return false;
  auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_matches(p, label); });
  };
  return matches(entry.window_patterns, caller.window_label) ||
         matches(entry.webview_patterns, caller.webview_label);
}

std::vector<GrantEntry> matching_entries(
    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table, std::string_view name,
    const Caller& caller) {
  std::vector<GrantEntry> found;
  auto it = table.find(name);
  if (it == table.end()) return found;
  for (const auto& entry : it->second) {
    if (entry_matches(entry, caller)) found.push_back(entry);
  }
  return found;
}

}  // namespace

std::string not_allowed_message(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Example: "a*c" against "abbc" matches "a" and records the star with mark 1. It fails on 'b'
// twice, retrying from t=2 and then t=3, where 'c' matches and p reaches the pattern's end.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CheckOutcome check_command(const PermissionGrant& grant, std::string_view name, const Caller& caller) {
  if (!name.starts_with(kPluginPrefix)) {
    // The program's own commands carry no manifest: local pages reach the handler, remote pages
    // find no entry that could let them through.
    if (caller.local) return ProgramCommandRoute{};
    return Rejection{not_allowed_message(name)};
  }
  std::string_view rest = name.substr(kPluginPrefix.size());
  std::size_t bar = rest.find('|');
  std::string_view group = rest.substr(0, bar);
  // Without a '|' the whole rest is the group and the command is empty, so "plugin:fs" gives group
  // "fs".
  std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);

  // A matching deny entry rejects the call before any allow entry is looked at.
  if (!matching_entries(grant.denied, name, caller).empty()) return Rejection{not_allowed_message(name)};
  std::vector<GrantEntry> entries = matching_entries(grant.allowed, name, caller);
  if (entries.empty()) return Rejection{not_allowed_message(name)};

  PluginRoute route{std::string(group), std::string(command), std::move(entries), nullptr};
  // The scope points into the grant, so the route must not outlive it; a group with no scope
  // leaves it null.
  if (auto it = grant.plugin_scopes.find(group); it != grant.plugin_scopes.end()) route.scope = &it->second;
  return route;
}

}  // namespace halvern::shell
