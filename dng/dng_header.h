// The fixed-size DNG header of a frame: a little-endian TIFF structure with one
// image directory describing an uncompressed 16-bit CFA image (RGGB) whose
// samples start right after the header, an EXIF directory, and a data area for
// the values that do not fit into their entries. The size never depends on
// the content, so a DNG's file size is known without rendering it.
#pragma once

#include "container/frame_headers.h"

#include <cstddef>
#include <cstdint>

// Bytes of every DNG header; the frame's samples start at this offset.
constexpr size_t DNG_HEADER_SIZE = 65536;

// Reel names longer than this are cut, so the data area always fits.
constexpr size_t DNG_MAX_REEL_NAME = 32767;

// Builds the header of the frame that `fh` describes and copies its first
// min(dest_size, DNG_HEADER_SIZE) bytes to `dest`; returns that count, 0 when
// the work buffer cannot be allocated. `fps` is the frame-rate setting (0 or
// below: the recording's own rate); `reel_name` is stored as the DNG
// ReelName. When the active area reaches beyond the frame, it becomes the
// whole frame in `*fh`. With `clock_origin`, the recording's first frame, the
// TimeCodes tag tells the time of day from the camera clock at that frame
// (when it has a clock block; else the frame count as without it).
[[nodiscard]] size_t write_dng_header(frame_headers* fh, uint8_t* dest, size_t dest_size, double fps,
                                      const char* reel_name, const frame_headers* clock_origin = nullptr);
