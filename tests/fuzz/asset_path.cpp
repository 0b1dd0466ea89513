// The resolver of the application's own scheme: a request URL becomes the path the asset table is
// asked for, the content type and the answer. The table is a small one of the interface's shape,
// built once. The requested path goes into the error text that the webview shows, so it stays UTF-8.
#include "fuzz_check.hpp"
#include "shell/asset_protocol.hpp"

#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace halvern;

struct Stored {
  std::string key;
  std::string plain;
  std::vector<unsigned char> compressed;
};

std::vector<Stored> make_files() {
  std::vector<Stored> files{
      {"/index.html", "<!doctype html><div id=root></div>", {}},
      {"/assets/index.js", "console.log(1)", {}},
      {"/assets/index.css", "body{}", {}},
      {"/favicon.svg", "<svg/>", {}},
      {"/docs/index.html", "<p>docs</p>", {}},
      {"/about.html", "<p>about</p>", {}},
  };
  for (auto& file : files) {
    std::size_t size = BrotliEncoderMaxCompressedSize(file.plain.size());
    file.compressed.resize(size);
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.plain.size(),
                          reinterpret_cast<const std::uint8_t*>(file.plain.data()), &size, file.compressed.data());
    file.compressed.resize(size);
  }
  return files;
}

const shell::AssetTable& table() {
  static const std::vector<Stored> files = make_files();
  static const std::vector<shell::AssetRecord> records = [] {
    std::vector<shell::AssetRecord> out;
    for (const auto& file : files) out.push_back({file.key, file.compressed, file.plain.size()});
    return out;
  }();
  static const shell::AssetTable table{records};
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);

  const std::string requested = shell::requested_asset_path(url);
  fuzz::require(fuzz::is_utf8(requested), "the requested path is UTF-8");
  (void)shell::asset_content_type(requested);

  const shell::AssetResponse response = shell::answer_asset_request(url, table());
  // The table holds the page document, so every request is answered with an asset.
  fuzz::require(response.status == 200, "every request of a table with the page is answered");
  fuzz::require(!response.body.empty(), "an answer carries the asset's bytes");
  return 0;
}
