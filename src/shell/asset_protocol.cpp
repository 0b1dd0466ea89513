/*
 * Turns a webview request URL into an asset response. It strips the query and fragment, decodes
 * percent escapes, forces the bytes to valid UTF-8, rebuilds the path into a table key, tries a
 * short list of keys and picks a content type from the extension. The decoding helpers run in a
 * fixed order: percent_decode, then to_valid_utf8, then asset_key. So a decoded "%2F" or "%5C"
 * acts as a path separator at lookup time.
 */
#include "shell/asset_protocol.hpp"

#include "shell/origin.hpp"

#include <array>
#include <optional>

namespace halvern::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' becomes a byte only when two hex digits follow it; otherwise it is copied as is. So
// "a%2Fb" gives "a/b", while "%zz" and a trailing "%4" stay literal.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Invalid UTF-8 byte sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF cannot start a sequence and fall to the single-byte
    // replacement below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // Narrowing the second byte's range excludes overlong forms (E0, F0), UTF-16 surrogates (ED)
      // and code points past U+10FFFF (F4).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    // The loop stops at the first out-of-range byte, after the last needed byte, or at the end of
    // input.
    for (; j <= need && i + j < bytes.size(); ++j) {
      auto b = static_cast<unsigned char>(bytes[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;  // the valid prefix of a broken sequence is replaced as one
    }
  }
  return out;
}

// Rebuilds a key from the path's components: "/" and "\" separate, repeated separators collapse,
// "." and ".." stay as they are.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The loop uses "<=" so the component after the last separator is kept. For example, "a//b\c"
  // gives "/a/b/c", and "" or "//" gives "/".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key.push_back('/');
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string_view extension_of(std::string_view path) {
  // Only the last component is searched, so "v1.2/file" has no extension. "x.tar.gz" gives "gz"
  // and ".hidden" gives "hidden".
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// The content type goes into the header set too: the page's fetch() sees only those headers.
void add_headers(AssetResponse& response) {
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOrigin));
}

}  // namespace

std::string requested_asset_path(std::string_view url) {
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  std::string_view path;
  // A URL off the origin leaves the path empty, which falls through to "index.html" below.
  if (is_own_origin(url)) path = url.substr(kOrigin.size());
  // Only one trailing slash is removed: ".../docs/" looks up "docs".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = to_valid_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  // Past the origin check the path is empty or begins with a literal "/", which no decoding touches.
  return decoded.substr(1);
}

std::string asset_content_type(std::string_view requested_path) {
  std::string_view ext = extension_of(requested_path);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 13> kTypes{{
      {"html", "text/html"},     {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},       {"svg", "image/svg+xml"},  {"png", "image/png"},
      {"ico", "image/x-icon"},   {"json", "application/json"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"},     {"txt", "text/plain"},     {"webp", "image/webp"},
      {"wasm", "application/wasm"},
  }};
  // A path with no extension is served as HTML, matching the ".html" and "/index.html" candidates
  // that a bare path such as "about" can resolve to.
  if (ext.empty()) return "text/html";
  for (const auto& entry : kTypes) {
    // The match is case-sensitive, so "PNG" falls to application/octet-stream.
    if (entry.ext == ext) return std::string(entry.type);
  }
  return "application/octet-stream";
}

AssetResponse answer_asset_request(std::string_view url, const AssetTable& table) {
  std::string requested = requested_asset_path(url);
  // Candidates are tried in order. For "docs": "/docs", "/docs.html", "/docs/index.html", then the
  // root "/index.html" for any path.
  const std::array<std::string, 4> candidates{
      asset_key(requested),
      asset_key(requested + ".html"),
      asset_key(requested + "/index.html"),
      std::string("/index.html"),
  };
  std::optional<std::vector<unsigned char>> body;
  for (const auto& key : candidates) {
    body = table.get(key);
    if (body) break;
  }
  AssetResponse response;
  if (!body) {
    // This is reached only when even "/index.html" is absent or fails to decompress.
    response.status = 500;
    response.content_type = "text/plain";
    add_headers(response);
    std::string text = "asset not found: " + requested;
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.status = 200;
  response.content_type = asset_content_type(requested);
  add_headers(response);
  response.body = std::move(*body);
  return response;
}

}  // namespace halvern::shell
