// Analysis of a dual-ISO frame before the reconstruction merges it: is it
// interlaced, which Bayer phase does it start on, which row classes (y mod 4)
// carry the bright exposure, where each exposure clips, how noisy each is,
// and which gain and offset map the bright exposure onto the dark one.
//
// Every operation reads the frame through a raw_info record whose width,
// pitch, height and active area describe the view it works on (the driver
// sets them from the recorded frame); nothing is kept between calls.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"
#include "container/rvf_format.h"

#include <cstdint>
#include <memory>

// Largest sample of the 20-bit working scale.
constexpr int32_t RAW20_MAX = 0xFFFFF;

// The frame as the analysis sees it: the whole frame is active, rows
// `pitch` apart, with the frame's levels.
rvf_raw_info analysis_view(const frame_view& frame);

// True when rows two apart differ on average by more than half an EV-index
// unit (14-bit levels of `raw`); false also when the black level has no
// raw-to-EV view.
bool is_interlaced_iso(const rvf_raw_info& raw, const uint16_t* frame);

// True when the frame holds two exposures in alternating row pairs: for each
// parity, the median EV step between the same-colour samples of row classes
// p and p + 2 (both inside the range) is a clear fraction of a stop. False for
// a frame read at one gain, whatever its scene, and when the black level has
// no raw-to-EV view.
[[nodiscard]] bool has_two_exposures(const rvf_raw_info& raw, const uint16_t* frame);

// True when row 0 starts with the red/green row of an RGGB mosaic, false
// for GBRG.
bool detect_rggb(const rvf_raw_info& raw, const uint16_t* frame);

// Classifies the four row classes by their green levels; prints the pattern.
// True when exactly two classes, one of each parity pair, are bright.
[[nodiscard]] bool detect_bright_dark_rows(const rvf_raw_info& raw, const uint16_t* frame,
                                           bool rggb, int is_bright[4]);

struct white_levels {
    int32_t dark;                   // 14-bit: samples at or above it are clipped
    int32_t bright;
    bool dark_from_data;            // the frame clips below the recorded level
    bool bright_from_data;
};

// White levels (14-bit) of the dark and the bright exposure; prints them.
// Both rows sets are read by the same converter, so each clips at the
// recorded white level unless the frame's own samples show a clip below it:
// a pile of samples at the top of the exposure's histogram (every third row
// and column). False when the frame holds too few samples to tell.
[[nodiscard]] bool detect_white_levels(const rvf_raw_info& raw, const uint16_t* frame,
                                       const int is_bright[4], int32_t recorded_white,
                                       white_levels* out);

// raw20[i] = (frame[i] AND 0x3FFF) × 64 over the width × height view, in
// bands of rows on the pool's workers; none when the memory cannot be had.
std::unique_ptr<int32_t[]> make_raw20(const rvf_raw_info& raw, const uint16_t* frame, worker_pool* pool);

struct noise_levels {
    double noise[4];                // standard deviation per row class, 14-bit units
    double dark;                    // the smallest of the four
    double bright;                  // the largest
    double log2_dark;
    double log2_bright;
};

struct black_noise {
    double mean;
    double stdev;
};

// Mean and standard deviation of columns 8 to right − 1 of rows first_row,
// first_row + step, … below end_row; the record's black level and 8 when the
// region holds fewer than two samples.
black_noise compute_black_noise(const rvf_raw_info& raw, const uint16_t* frame, int right,
                                int first_row, int end_row, int step);
black_noise compute_black_noise(const rvf_raw_info& raw, const int32_t* raw20, int right,
                                int first_row, int end_row, int step);

// Noise of the optical black border left of the active area; prints it.
noise_levels measure_noise_levels(const rvf_raw_info& raw, const uint16_t* frame);

// Fits the gain that maps the bright exposure onto the dark one and applies it
// to raw20 in place. raw's black and white levels are on the 20-bit scale.
// white_darkened: in, the bright exposure's white level (20-bit); out, where
// it clips after matching. Both row sets share the record's black level: the
// bright rows are scaled about it and the dark rows kept. A coarse search
// over gains finds the neighbourhood; the gain is then measured on samples
// where both exposures are well inside their range. Returns true with
// corr_ev (stops) and black_delta, the black offset of the bright rows the
// samples suggest (14-bit; measured, not applied). The gains tried and the
// rows matched are shared out over the pool's workers (none: all on the
// caller); the result does not depend on their number.
[[nodiscard]] bool match_exposures(const rvf_raw_info& raw, int32_t* raw20, const int is_bright[4],
                                   int32_t* white_darkened, double* corr_ev, double* black_delta,
                                   worker_pool* pool);
