#pragma once
// The release manifest the vendor publishes, and the update record the interface is answered with.
//
// Manifest: {"version": "1.1.0", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of .minisig>"}}}
// Unknown keys are ignored; `notes` and `pub_date` may be missing or null.
#include "platform/update/semantic_version.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern::platform::update {

inline constexpr std::string_view kPackagePlatform = "linux-x86_64";

// The manifest is not signed: what it may cost to read is bounded, in size here and in depth by the
// record reader's limit.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// A newer release on offer, with what the download needs.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;  // base64 of the package's minisign signature file
  nlohmann::ordered_json raw_json;
};

// Nothing when the offered version is not newer than `current_version`; an error when the body is not
// a manifest (larger than kMaxManifestBytes, nested deeper than the record reader allows, not one
// JSON object), or when a newer release names no https package for this platform. Error texts name
// the field, never its value.
std::expected<std::optional<Update>, std::string> read_release_manifest(
    std::span<const unsigned char> body, std::string_view current_version);

// {"available": true, "version", "currentVersion", "date", "body", "rawJson"}; the shell adds the
// handle under which it keeps the Update for the later download.
nlohmann::ordered_json update_record_json(const Update& update);

}  // namespace halvern::platform::update
