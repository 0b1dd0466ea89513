#pragma once
// The interface's files compiled into the program, each one Brotli stream under its path.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvern::shell {

struct AssetRecord {
  std::string_view key;  // the file's path inside the built interface, beginning with "/"
  std::span<const unsigned char> compressed;
  std::size_t plain_size;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetRecord> records) : records_(records) {}

  // Decompresses the asset anew into a buffer of the caller's; nothing is cached.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::span<const AssetRecord> records() const { return records_; }

 private:
  std::span<const AssetRecord> records_;
};

}  // namespace halvern::shell
