// The process-wide cache of WAV layouts, keyed by the exact container path.
// A layout is used only while every file of the set looks as it did when the
// layout was built (device, inode, size, modification and change time): the
// index comes from these files and is rebuilt when one of them is newer, so
// the same files give the same layout. Copying a whole WAV file thus walks
// the index once instead of once per read.
#pragma once

#include "outputs/wav_layout.h"

#include <cstdio>
#include <memory>

// The layout of the recording whose file set is open; nullptr when its index
// cannot be had. The layout stays valid for the holder of the pointer.
std::shared_ptr<const wav_layout> wav_layout_get(const char* container_path, FILE** files, int count);
