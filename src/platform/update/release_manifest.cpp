/*
 * Turns the bytes of a fetched release manifest into an Update when it offers a newer version than
 * the running one, and turns an Update into the record sent to the interface. The text is parsed
 * twice, first by the depth-limited record reader and then into an ordered_json tree kept whole as
 * raw_json; fields are then read in a fixed order, stopping at the first error.
 */
#include "platform/update/release_manifest.hpp"

#include "platform/update/https_url.hpp"
#include "util/json_record.hpp"

#include <fmt/format.h>

namespace halvern::platform::update {
namespace {

using Json = nlohmann::ordered_json;

// A missing key and a JSON null both give an empty optional; any other non-text value, such as a
// number, is an error naming the key.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("the release manifest's \"{}\" is not a text", key));
  return std::optional<std::string>{it->get<std::string>()};
}

// where is appended to the message: " for linux-x86_64" for package fields, empty for top-level
// ones.
std::expected<std::string, std::string> required_text(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(fmt::format("the release manifest has no text \"{}\"{}", key, where));
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<Update>, std::string> read_release_manifest(
    std::span<const unsigned char> body, std::string_view current_version) {
  // The running version is checked first, so a bad build setting fails before the body is looked
  // at.
  const auto current = parse_semantic_version(current_version);
  if (!current) return std::unexpected(current.error());

  if (body.size() > kMaxManifestBytes) {
    return std::unexpected(std::string{"the release manifest is larger than 1 MiB"});
  }
  // The strict reader first: it stops at the depth limit, where the tree below would be built to any
  // depth and then copied and written out by recursion. Past it the manifest is known to be shallow.
  const std::string_view text{reinterpret_cast<const char*>(body.data()), body.size()};
  if (const auto checked = util::json::parse(text); !checked) {
    return std::unexpected(fmt::format("the release manifest is not JSON: {}", checked.error()));
  }
  // allow_exceptions false makes bad input give a discarded value instead of throwing.
  Json manifest = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return std::unexpected(std::string{"the release manifest is not JSON"});
  if (!manifest.is_object()) return std::unexpected(std::string{"the release manifest is not a JSON object"});

  const auto version_text = required_text(manifest, "version", "");
  if (!version_text) return std::unexpected(version_text.error());
  const auto offered = parse_semantic_version(*version_text);
  if (!offered) return std::unexpected(std::string{"the release manifest's \"version\" is not a semantic version"});
  // Returning here, before platforms is read, means a manifest offering an equal or older version
  // is accepted even without a package for this platform; 1.1.0-rc.1 against a running 1.1.0 gives
  // nothing.
  if (compare_precedence(*offered, *current) <= 0) return std::optional<Update>{};

  const auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  const auto date = optional_text(manifest, "pub_date");
  if (!date) return std::unexpected(date.error());

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::unexpected(std::string{"the release manifest has no \"platforms\" object"});
  }
  const auto entry = platforms->find(kPackagePlatform);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected(fmt::format("the release manifest offers no package for {}", kPackagePlatform));
  }
  const std::string where = fmt::format(" for {}", kPackagePlatform);
  const auto url = required_text(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  // The error text leaves out the URL, unlike require_https's own message.
  if (const auto https = require_https(*url); !https) {
    return std::unexpected(fmt::format("the release manifest's \"url\"{} is not an https URL", where));
  }
  const auto signature = required_text(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());

  // The tree is moved in last, after every field it backs has been copied out.
  return std::optional<Update>{Update{
      .version = *version_text,
      .current_version = std::string{current_version},
      .date = *date,
      .body = *notes,
      .download_url = *url,
      .signature = *signature,
      .raw_json = std::move(manifest),
  }};
}

nlohmann::ordered_json update_record_json(const Update& update) {
  Json record = Json::object();
  record["available"] = true;
  record["version"] = update.version;
  record["currentVersion"] = update.current_version;
  // A missing date or notes becomes JSON null rather than an absent key, so the record always
  // carries all six keys.
  record["date"] = update.date ? Json(*update.date) : Json(nullptr);
  record["body"] = update.body ? Json(*update.body) : Json(nullptr);
  record["rawJson"] = update.raw_json;
  return record;
}

}  // namespace halvern::platform::update
