// Dual-ISO frames: the sensor was read with two amplifications that alternate
// every two rows. The preview merges the two exposures in one pass on the
// 16-bit frame; the full reconstruction interpolates each exposure over the
// whole frame, blends them in EV on a 20-bit scale and writes the result back
// as 16-bit samples. Both leave the frame as read when it does not look like
// a dual-ISO frame, and both scale the frame's levels by 4 when they rewrite
// it, so that the DNG header built afterwards states the new levels.
#pragma once

#include "container/frame_headers.h"

#include <cstddef>
#include <cstdint>

// Quick merge in place. data_size is the buffer size in bytes (at least
// x_res × y_res × 2). Returns 1 when the frame was rewritten (levels × 4 in
// `fh`), 0 when it was left unchanged.
int dual_iso_preview(frame_headers* fh, uint16_t* samples, size_t data_size);

// Full reconstruction of the x_res × y_res frame in place.
// hdr_interpolation_method: 0 edge-directed, otherwise mean23; fullres: build
// the full-resolution candidate; alias_map: build the alias map;
// chroma_smooth: 0 off, 2, 3 or 5. Returns 1 when the frame was replaced
// (levels × 4 in `fh`), 0 when it was left as read (apart from the focus-pixel
// repair once the frame passed the interlace test).
int dual_iso_reconstruct(frame_headers* fh, uint16_t* samples, int hdr_interpolation_method,
                         int fullres, int alias_map, int chroma_smooth);

// The driver behind dual_iso_reconstruct, on a raw_info record that
// describes the recorded frame (width, pitch and right = x_res, height and
// bottom = y_res, top and left 0) with its 14-bit levels. Rewrites the frame
// only when it returns 1; the record's levels are its own copy.
int reconstruct_hdr(rvf_raw_info raw, uint16_t* samples, int hdr_interpolation_method,
                    int fullres, int alias_map, int chroma_smooth);

// Frees the 20-bit EV tables and the full-resolution curve (teardown, once no
// rendering runs). Later reconstructions build them again.
void release_dual_iso_tables();
