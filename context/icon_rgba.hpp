#pragma once
// The default window icon's pixels, made at build time from icon/halvern.svg.
namespace halvern::context {

inline constexpr int kIconSize = 128;
extern const unsigned char kDefaultIconRgba[kIconSize * kIconSize * 4];

}  // namespace halvern::context
