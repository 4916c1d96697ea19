// Focus-pixel repair. Some sensors carry phase-detection pixels at fixed
// sensor positions; a map file per camera model and sensor size lists them as
// "x y" pairs, and every listed pixel of a frame is rebuilt from its
// same-colour neighbours, weighting each side by the smoothness of the other.
//
// Maps are loaded on the first frame of each key and kept in the caller's
// cache (one per mount) until the cache goes. A cache entry never moves and
// its pixel list never changes once loaded, so a rendering reads it after
// leaving the cache's lock.
#pragma once

#include "base/byte_view.h"
#include "base/frame_view.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

// The loaded maps, in load order, behind their own lock (taken through
// sys_lock_guard, so that the fault guard can release it). The maps are
// freed with the cache, once no rendering uses it.
struct focus_map_cache {
    std::string asset_dir;          // --asset-dir: looked in first; empty for none
    std::mutex lock;
    std::vector<std::unique_ptr<focus_pixel_map>> maps;
};

// Which sensor a frame comes from (the key of its map) and where the frame
// lies on it: the map's sensor positions are shifted by the crop offset.
struct frame_on_sensor {
    uint32_t camera_model = 0;
    uint32_t raw_width = 0;
    uint32_t raw_height = 0;
    int32_t pan_x = 0;
    int32_t pan_y = 0;
};

// Most pixels a map may list; the rest of a larger file is ignored.
constexpr size_t FPM_MAX_PIXELS = size_t{1} << 22;

// Repairs the mapped pixels of the frame in place, loading the map of
// `where` into `cache` on first use. dual_iso is true for an interlaced
// dual-ISO frame, whose rows alternate between two exposures: such pixels are
// rebuilt from their own row only.
void fix_focus_pixels(focus_map_cache& cache, const frame_view& frame,
                      const frame_on_sensor& where, bool dual_iso);

// Whether the map of `where` lists any pixel (fix_focus_pixels changes
// nothing otherwise), loading it into `cache` on first use as that does.
[[nodiscard]] bool focus_pixels_listed(focus_map_cache& cache, const frame_on_sensor& where);

// Appends a cache entry for the key and reads its map file into it, from the
// places base/asset_directories.h names (the working directory only when it
// and the file are the process user's own and nobody else may write there). Returns
// the entry, or none when no file could be opened (the empty entry stays) or
// the cache could not grow.
[[nodiscard]] focus_pixel_map* load_focus_pixel_maps(focus_map_cache& cache,
                                                     uint32_t camera_model, uint32_t raw_width,
                                                     uint32_t raw_height);

// Reads the pairs of a map file's text into `map`, as loading a map file
// does; `path` names the file in messages.
void fpm_read_pixels(byte_view text, const char* path, focus_pixel_map* map);
