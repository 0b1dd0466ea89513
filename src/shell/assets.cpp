/*
 * Looks up a compiled-in asset by exact key and Brotli-decompresses it into a fresh vector on each
 * call.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace halvern::shell {

namespace {
const AssetRecord* find_record(std::span<const AssetRecord> records, std::string_view key) {
  // This is a linear scan; with duplicate keys the first record wins.
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const AssetRecord& r) { return r.key == key; });
  return it == records.end() ? nullptr : &*it;
}
}  // namespace

bool AssetTable::contains(std::string_view key) const { return find_record(records_, key) != nullptr; }

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const AssetRecord* record = find_record(records_, key);
  if (record == nullptr) return std::nullopt;
  std::vector<unsigned char> plain(record->plain_size);
  std::size_t decoded_size = plain.size();
  // The stored plain size is exact, so one call decodes the whole stream.
  auto result = BrotliDecoderDecompress(record->compressed.size(), record->compressed.data(),
                                        &decoded_size, plain.data());
  // A decode failure or a size mismatch looks to the caller the same as a missing key.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != record->plain_size) return std::nullopt;
  return plain;
}

}  // namespace halvern::shell
