// The 20-bit EV tables of the dual-ISO reconstruction and its weighting
// curve for full-resolution detail.
//
// EV unit: 32768 per stop of the 20-bit signal above black, as
// ±32768 × log2(1 + |v − black| / 64). There are four table sets, one per
// step that uses them (edge-directed interpolation, mean23 interpolation,
// half-res blending with its chroma smoothing and alias map, final blending),
// each behind its own lock and rebuilt only when a frame with another black
// level reaches that step. The sets belong to the caller's dual_iso_tables
// record (one per mount). The tables do not depend on the white level: the
// rule that raises the inverse table to at least the white level from the
// white level's EV index on is applied per frame at lookup, so every frame
// sees what a set built for its own levels would hold.
#pragma once

#include "base/sys_lock.h"
#include "base/worker_pool.h"
#include "dualiso/iso_levels.h"
#include "dualiso/scratch_stock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

constexpr int32_t RAW20_ENTRIES = RAW20_MAX + 1;
// EV range of the inverse table: 10 stops below and 14 stops above black.
constexpr int32_t EV20_MIN = -327680;
constexpr int32_t EV20_MAX = 458751;
constexpr int32_t EV20_ENTRIES = EV20_MAX - EV20_MIN + 1;

struct ev_table_set {
    std::mutex lock;
    std::vector<int32_t> raw2ev20;   // RAW20_ENTRIES, indexed by the sample
    std::vector<int32_t> ev2raw20;   // EV20_ENTRIES, entry e − EV20_MIN
    bool built = false;
    int32_t black = 0;               // level the tables were built for
};

enum ev_table_set_id { EV_SET_EDGE, EV_SET_MEAN23, EV_SET_HALFRES, EV_SET_FINAL, EV_SET_COUNT };

// The share (0 to 1) of full-resolution detail wanted at a 20-bit sample:
// 0 up to 16 (14-bit units) above black, a half cosine up to 1 at 256 above.
struct fullres_curve {
    int32_t black;
    std::vector<double> weight;      // RAW20_ENTRIES

    double at(int64_t sample) const { return weight[std::clamp<int64_t>(sample, 0, RAW20_MAX)]; }
};

// What the dual-ISO reconstructions of a mount share: the four table sets,
// the full-resolution curve last built and the stock of working buffers. Every lock is taken through
// sys_lock_guard, so that the fault guard can release it. Everything is
// freed with the record, once no rendering uses it.
struct dual_iso_tables {
    ev_table_set sets[EV_SET_COUNT];
    std::mutex curve_lock;
    std::shared_ptr<const fullres_curve> curve;
    scratch_stock scratch;
    // The notes on levels that contradict the recording, one bit each: every
    // note is printed once per mount, not once per frame.
    std::atomic<uint32_t> notes_printed{0};
};

// Fills the set's tables for black level `black`, in bands of entries on the
// pool's workers (none: all on the caller). The caller holds the lock. Throws
// std::bad_alloc when the tables cannot be had (the set is then empty).
void build_ev_tables(ev_table_set& set, int32_t black, worker_pool* pool);

// A frame's view of a set: lookups with every index limited to the table.
struct ev_lut {
    const int32_t* raw2ev = nullptr;   // RAW20_ENTRIES entries
    const int32_t* ev2raw = nullptr;   // points at the entry of EV 0
    int32_t white = 0;                 // the frame's white level (20-bit)
    int32_t white_ev = 0;              // raw2ev20[white]
};

inline int32_t lut_ev(const ev_lut& t, int64_t sample)
{
    return t.raw2ev[std::clamp<int64_t>(sample, 0, RAW20_MAX)];
}

inline int32_t lut_raw(const ev_lut& t, int64_t ev)
{
    const int64_t e = std::clamp<int64_t>(ev, EV20_MIN, EV20_MAX);
    const int32_t raw = t.ev2raw[e];
    return e >= t.white_ev ? std::max(raw, t.white) : raw;
}

// An EV value computed in floating point: limited to the table, then
// truncated toward zero.
inline int32_t lut_raw(const ev_lut& t, double ev)
{
    return lut_raw(t, static_cast<int64_t>(std::clamp(ev, double{EV20_MIN}, double{EV20_MAX})));
}

// Holds the lock of one set of `tables` for one step of one frame and gives
// its view for the frame's black and white levels, rebuilding the set (with
// the pool's workers) when the black level differs from the one it holds.
struct ev_tables_hold {
    sys_lock_guard guard;
    ev_lut lut;
    ev_tables_hold(dual_iso_tables& tables, ev_table_set_id id, int32_t black, int32_t white,
                   worker_pool* pool);
};

// The curve for black level `black`. A curve in use is never rebuilt: a new
// black level gets a new curve, and the old one lives while a caller holds it.
// Throws std::bad_alloc when it cannot be had. A new curve is computed with
// the pool's workers.
std::shared_ptr<const fullres_curve> get_fullres_curve(dual_iso_tables& tables, int32_t black,
                                                       worker_pool* pool);
