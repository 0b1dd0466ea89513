#pragma once
// The interface's built files, compiled into the program (library halvern_assets).
#include "shell/assets.hpp"

namespace halvern::assets {

const shell::AssetTable& table();

}  // namespace halvern::assets
