// The update manifest reader, followed by what the updater does with a newer release it offers: the
// record answered to the page (which carries the whole manifest) written as JSON.
#include "platform/update/release_manifest.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::platform::update;
  const auto update = read_release_manifest({data, size}, "1.0.0");
  if (update && *update) (void)update_record_json(**update).dump();
  return 0;
}
