// Where the program's own files (the web page and its script, focus-pixel
// maps) are found after the caller's own directory: share/rvffs beside the
// running program (a build tree), ../share/rvffs (an installed prefix, or a
// package unpacked anywhere), then the share directory of the configured
// prefix.
#pragma once

#include <string>
#include <vector>

// Those directories, in that order, without a trailing "/".
[[nodiscard]] std::vector<std::string> installed_asset_directories();
