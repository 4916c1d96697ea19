// The working memory of a rendering: what a producer holds, beyond the file
// it makes, while it runs — the decoder's staging buffers, the frame of
// samples the preview is drawn from, the scratch of each correction. A
// rendering reserves it in the cache's budget together with its file and
// gives it back when it is done, so that everything a recording can make
// large counts against one budget, and a frame the budget cannot hold fails
// with -ENOMEM instead of taking the memory.
//
// The figures are upper bounds from the frame's size, the payload the file
// holds and the settings, each taken from how the code it stands for
// allocates. The steps of a rendering run one after another and free their
// scratch before the next begins, so a rendering needs the largest of them,
// not their sum.
#pragma once

#include "base/byte_source.h"
#include "container/frame_headers.h"
#include "render/render_cache.h"
#include "settings/settings.h"

#include <cstdint>

// Bytes a frame's decoder stages while it extracts the samples of `fh`,
// whose payload has `payload_bytes` bytes in the file.
uint64_t decode_staging_bytes(const frame_headers& fh, uint64_t payload_bytes);

// Bytes of scratch the corrections that `settings` switch on take for a
// frame of `fh`'s size, with `threads` threads running row bands.
uint64_t corrections_scratch_bytes(const frame_headers& fh, const settings_values& settings, unsigned threads);

// The working memory of a DNG rendering (decoding, then the corrections).
uint64_t dng_working_bytes(const frame_headers& fh, const settings_values& settings, uint64_t payload_bytes,
                           unsigned threads);

// The working memory of the preview: a frame of samples and its decoder.
uint64_t gif_working_bytes(const frame_headers& fh, uint64_t payload_bytes);

// Reserves a rendering's file and working memory in the entry's cache.
// When the two together exceed the whole budget, the mount names it once,
// "frame of N bytes does not fit the cache of M MiB", and every such
// rendering gives -ENOMEM; N is the file's size, or the file and its working
// memory when the file alone would fit.
[[nodiscard]] int reserve_rendering(rendering& entry, uint64_t file_bytes, uint64_t working_bytes);
