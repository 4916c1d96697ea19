// Reads of generated files and their release: DNG and GIF files through the
// rendered-file cache, the WAV and the log computed on every read.
#pragma once

#include "render/render_cache.h"

#include <fuse.h>

int generated_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int rvffs_release(const char* path, struct fuse_file_info* fi);

// The producer of _PREVIEW.gif entries.
int produce_gif_preview(image_buffer* entry);

// The producer of DNG entries.
int process_frame(image_buffer* entry);
