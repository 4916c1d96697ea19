// The process-wide cache of WAV layouts, keyed by the exact container path.
// A layout is used only while the index file and every file of the set look
// as they did when it was built (device, inode, size and times), so copying
// a whole WAV file walks the index once instead of once per read.
#pragma once

#include "outputs/wav_layout.h"

#include <cstdio>
#include <memory>

// The layout of the recording whose file set is open; nullptr when its index
// cannot be had. The layout stays valid for the holder of the pointer.
std::shared_ptr<const wav_layout> wav_layout_get(const char* container_path, FILE** files, int count);
