// Focus-pixel repair. Some sensors carry phase-detection pixels at fixed
// sensor positions; a map file per camera model and sensor size lists them as
// "x y" pairs, and every listed pixel of a frame is rebuilt from its
// same-colour neighbours, weighting each side by the smoothness of the other.
//
// Maps are loaded on the first frame of each key and kept until teardown in a
// process-wide cache behind its own lock. A cache entry never moves and its
// pixel list never changes once loaded, so a rendering reads it after leaving
// the lock.
#pragma once

#include "base/byte_view.h"
#include "container/frame_headers.h"

#include <cstdint>
#include <vector>

struct fpm_pixel {
    int32_t x;                      // sensor column
    int32_t y;                      // sensor row
};

struct focus_pixel_map {
    uint32_t camera_model;
    uint32_t raw_width;
    uint32_t raw_height;
    std::vector<fpm_pixel> pixels;  // in file order; empty: no map for this key
};

// Most pixels a map may list; the rest of a larger file is ignored.
constexpr size_t FPM_MAX_PIXELS = size_t{1} << 22;

// Repairs the mapped pixels of a frame of x_res × y_res samples in place.
// dual_iso is nonzero for an interlaced dual-ISO frame, whose rows alternate
// between two exposures: such pixels are rebuilt from their own row only.
void fix_focus_pixels(const frame_headers* headers, uint16_t* samples, int dual_iso);

// Appends a cache entry for the key and reads its map file into it, from the
// current working directory or else from the installed map directory. Returns
// the entry, or none when no file could be opened (the empty entry stays) or
// the cache could not grow.
focus_pixel_map* load_focus_pixel_maps(uint32_t camera_model, uint32_t raw_width,
                                       uint32_t raw_height);

// Reads the pairs of a map file's text into `map`, as loading a map file
// does; `path` names the file in messages.
void fpm_read_pixels(byte_view text, const char* path, focus_pixel_map* map);

// Frees every map (teardown, once no rendering runs).
void release_focus_pixel_maps();
