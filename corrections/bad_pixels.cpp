// The repair reads its neighbours above and to the left as already repaired
// and those below and to the right as read, in row order. The frame is first
// examined against itself as read, in bands (on the workers, if any), each
// band listing the samples it would change; only the samples the screen
// names are examined there, the others keep their value whatever their
// neighbours. The lists are then applied in row order, and only a sample with
// a changed neighbour above or to its left is examined again, against the
// frame as it stands by then. Bad pixels are rare, so the second step touches
// few samples, and the result is the one the single pass in row order gives.
#include "corrections/bad_pixels.h"

#include "corrections/bad_pixel_screen.h"
#include "corrections/raw2ev.h"
#include "corrections/selection.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstddef>
#include <new>
#include <vector>

namespace {

constexpr int32_t cold_margin = 96;
constexpr int32_t hot_margin = 96;
constexpr int32_t hot_ev = 65536;        // two stops
constexpr int32_t aggressive_ev = 32768; // one stop
constexpr int border = 6;
constexpr int64_t band_rows = 16;

struct repair {
    const int32_t* ev;
    int32_t black;
    ptrdiff_t pitch;
    int step;            // rows between neighbours of the same colour and exposure
    bool aggressive;
};

// The value the sample at row[x] takes from its neighbours as they now are.
uint16_t repaired(const repair& r, const uint16_t* row, int x)
{
    // The neighbours are held negated, so that the k-th smallest of the
    // array is the k-th largest neighbour.
    int32_t neg[8];
    int32_t hi1 = -1;
    int32_t hi2 = -1;
    int n = 0;
    for (int dy = -r.step; dy <= r.step; dy += r.step) {
        const uint16_t* nrow = row + dy * r.pitch;
        for (int dx = -2; dx <= 2; dx += 2) {
            if (dx == 0 && dy == 0)
                continue;
            int32_t v = nrow[x + dx];
            neg[n++] = -v;
            if (v > hi1) {
                hi2 = hi1;
                hi1 = v;
            } else if (v > hi2) {
                hi2 = v;
            }
        }
    }

    const int32_t p = row[x];
    if (p < r.black - cold_margin)
        return static_cast<uint16_t>(-kth_smallest_int(neg, 8, 3));
    if (p <= r.black + hot_margin)
        return static_cast<uint16_t>(p);
    const int32_t ev_p = ev_of(r.ev, static_cast<uint16_t>(p));
    if (ev_p - ev_of(r.ev, static_cast<uint16_t>(hi2)) > hot_ev)
        return static_cast<uint16_t>(-kth_smallest_int(neg, 8, 2));
    if (r.aggressive) {
        const int32_t t = -kth_smallest_int(neg, 8, 2);
        if (ev_p - ev_of(r.ev, static_cast<uint16_t>(hi2)) > aggressive_ev ||
            ev_p - ev_of(r.ev, static_cast<uint16_t>(t)) > aggressive_ev)
            return static_cast<uint16_t>(t);
    }
    return static_cast<uint16_t>(p);
}

void repair_in_order(const frame_view& frame, const repair& r)
{
    for (int y = border; y < frame.height - border; y++) {
        uint16_t* row = frame_row(frame, y);
        for (int x = border; x < frame.width - border; x++)
            row[x] = repaired(r, row, x);
    }
}

struct change {
    int x;
    int y;
    uint16_t value;
};

// The marks of the samples to examine again, for the rows from y to
// y + step, carried from one segment to the next.
struct in_order_marks {
    int ring = 0;
    std::vector<char> row_pending;
    std::vector<uint8_t> pending;
};

// The second step for rows [y0, y1), in row order, with the rows above
// already done: `list` holds what the screen found in these rows, in row
// order; without one, every sample is examined.
void apply_rows(const frame_view& frame, const repair& r, const std::vector<change>* list, in_order_marks& m,
                int y0, int y1)
{
    const int w = frame.width;
    const int end = frame.height - border;
    y0 = std::max(y0, border);
    y1 = std::min(y1, end);
    size_t next = 0;
    auto next_change = [&]() -> const change* { return list && next < list->size() ? &(*list)[next] : nullptr; };
    for (int y = y0; y < y1; y++) {
        const change* c = next_change();
        const int slot = y % m.ring;
        if (list && !m.row_pending[slot] && (!c || c->y != y))
            continue;
        uint8_t* mark = m.pending.data() + static_cast<size_t>(slot) * w;
        uint8_t* below = m.pending.data() + static_cast<size_t>((y + r.step) % m.ring) * w;
        uint16_t* row = frame_row(frame, y);
        for (int x = border; x < w - border; x++) {
            const bool listed = c && c->y == y && c->x == x;
            uint16_t v;
            if (!list || mark[x])
                v = repaired(r, row, x);
            else if (listed)
                v = c->value;
            else
                continue;
            if (listed) {
                next++;
                c = next_change();
            }
            if (v == row[x])
                continue;
            row[x] = v;
            if (x + 2 < w - border)
                mark[x + 2] = 1;
            if (y + r.step < end) {
                for (int dx = -2; dx <= 2; dx += 2)
                    if (x + dx >= border && x + dx < w - border)
                        below[x + dx] = 1;
                m.row_pending[(y + r.step) % m.ring] = 1;
            }
        }
        std::fill(mark, mark + w, 0);
        m.row_pending[slot] = 0;
    }
}

} // namespace

namespace {

// The repair's two steps: bands list what they would change against the
// frame as read, examining only the samples the screen names; the lists are
// then applied in row order. False when the lists could not be held (the
// frame is then as it was).
bool repair_screened(const frame_view& frame, const repair& r, worker_pool* pool)
{
    const int w = frame.width;
    const int64_t rows = frame.height - 2 * border;
    const bad_pixel_levels levels{static_cast<uint16_t>(r.black), r.aggressive};
    std::vector<std::vector<change>> bands;
    in_order_marks marks;
    marks.ring = r.step + 1;
    try {
        bands.resize(static_cast<size_t>((rows + band_rows - 1) / band_rows));
        marks.row_pending.resize(static_cast<size_t>(marks.ring), 0);
        marks.pending.resize(static_cast<size_t>(marks.ring) * w);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::atomic<bool> failed{false};
    run_bands(pool, rows, band_rows, [&](int64_t begin, int64_t end) {
        std::vector<change>& list = bands[static_cast<size_t>(begin / band_rows)];
        try {
            std::vector<int32_t> xs(static_cast<size_t>(w));
            for (int y = border + static_cast<int>(begin); y < border + end; y++) {
                const uint16_t* row = frame_row(frame, y);
                const size_t n = screen_bad_pixels(row, r.step * r.pitch, border, w - border, levels, xs.data());
                for (size_t i = 0; i < n; i++) {
                    const int x = xs[i];
                    const uint16_t v = repaired(r, row, x);
                    if (v != row[x])
                        list.push_back({x, y, v});
                }
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    if (failed)
        return false;
    // The second step, in row order, band after band.
    for (size_t b = 0; b < bands.size(); b++) {
        const int y0 = border + static_cast<int>(static_cast<int64_t>(b) * band_rows);
        apply_rows(frame, r, &bands[b], marks, y0, y0 + band_rows);
    }
    return true;
}

// The repair's levels for the frame; none when its black level has no table.
bool repair_of(const frame_view& frame, bool aggressive, bool dual_iso, repair* r)
{
    const int32_t* ev = get_raw2ev(frame.black_level);
    if (!ev)
        return false;
    // Rows of the same colour two apart; in a dual-ISO frame those hold the
    // other exposure, and the nearest rows of the same exposure are four apart.
    *r = repair{ev, frame.black_level, frame.pitch, dual_iso ? 4 : 2, aggressive};
    return frame.height >= 13 && frame.width > 2 * border;
}

} // namespace

namespace {

// The screen's list for rows [y0, y1) against the frame as it is; false
// when the list could not be held.
bool screen_rows(const frame_view& frame, const repair& r, int y0, int y1, std::vector<change>& list)
{
    const int w = frame.width;
    const bad_pixel_levels levels{static_cast<uint16_t>(r.black), r.aggressive};
    y0 = std::max(y0, border);
    y1 = std::min(y1, frame.height - border);
    try {
        std::vector<int32_t> xs(static_cast<size_t>(w));
        for (int y = y0; y < y1; y++) {
            const uint16_t* row = frame_row(frame, y);
            const size_t n = screen_bad_pixels(row, r.step * r.pitch, border, w - border, levels, xs.data());
            for (size_t i = 0; i < n; i++) {
                const int x = xs[i];
                const uint16_t v = repaired(r, row, x);
                if (v != row[x])
                    list.push_back({x, y, v});
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The state of the repair handed out in segments. A segment's rows from
// its start to step rows below are screened when it is finished, against
// the rows above as repaired by then: the frame's rows from the start on
// are then read only while no other step writes them. A sample whose
// neighbour above or to its left has changed is examined again whatever the
// screen found, and the others see the frame as read, so the result is the
// same as the screen against the frame as read.
struct segment_repair {
    frame_view frame;
    repair r{};
    bool usable = false;
    in_order_marks marks;
    std::vector<std::vector<change>> lists;
    std::vector<uint8_t> listed;  // per segment: whether its list is whole
};

} // namespace

row_steps bad_pixel_row_steps(const frame_view& frame, bool aggressive, bool dual_iso)
{
    auto state = std::make_shared<segment_repair>();
    state->frame = frame;
    state->usable = repair_of(frame, aggressive, dual_iso, &state->r);
    row_steps steps;
    steps.start = [state](int64_t count) {
        segment_repair& s = *state;
        if (!s.usable)
            return;
        try {
            s.marks.ring = s.r.step + 1;
            s.marks.row_pending.assign(static_cast<size_t>(s.marks.ring), 0);
            s.marks.pending.assign(static_cast<size_t>(s.marks.ring) * s.frame.width, 0);
        } catch (const std::bad_alloc&) {
            // Without the marks nothing can be carried: the repair then goes
            // in row order, all on the finishing steps.
            s.marks.pending.clear();
        }
        try {
            s.lists.resize(static_cast<size_t>(count));
            s.listed.assign(static_cast<size_t>(count), 0);
        } catch (const std::bad_alloc&) {
            s.lists.clear();
            s.listed.clear();
        }
    };
    steps.prepare = [state](int64_t index, int64_t begin, int64_t end) {
        segment_repair& s = *state;
        if (!s.usable || s.listed.empty() || s.marks.pending.empty())
            return;
        const size_t k = static_cast<size_t>(index);
        s.listed[k] = screen_rows(s.frame, s.r, static_cast<int>(begin + s.r.step), static_cast<int>(end), s.lists[k]);
    };
    steps.finish = [state](int64_t index, int64_t begin, int64_t end) {
        segment_repair& s = *state;
        if (!s.usable)
            return;
        const int y0 = static_cast<int>(begin);
        const int y1 = static_cast<int>(end);
        if (s.marks.pending.empty()) {
            for (int y = std::max(y0, border); y < std::min(y1, s.frame.height - border); y++) {
                uint16_t* row = frame_row(s.frame, y);
                for (int x = border; x < s.frame.width - border; x++)
                    row[x] = repaired(s.r, row, x);
            }
            return;
        }
        const size_t k = static_cast<size_t>(index);
        const int head_end = std::min(y1, y0 + s.r.step);
        std::vector<change> head;
        const bool head_listed = screen_rows(s.frame, s.r, y0, head_end, head);
        apply_rows(s.frame, s.r, head_listed ? &head : nullptr, s.marks, y0, head_end);
        const bool listed = !s.listed.empty() && s.listed[k];
        apply_rows(s.frame, s.r, listed ? &s.lists[k] : nullptr, s.marks, head_end, y1);
        if (listed) {
            std::vector<change>().swap(s.lists[k]);
        }
    };
    return steps;
}

void fix_bad_pixels(const frame_view& frame, bool aggressive, bool dual_iso, worker_pool* pool)
{
    repair r{};
    if (repair_of(frame, aggressive, dual_iso, &r) && !repair_screened(frame, r, pool))
        repair_in_order(frame, r);
}

void fix_bad_pixels_in_order(const frame_view& frame, bool aggressive, bool dual_iso)
{
    repair r{};
    if (repair_of(frame, aggressive, dual_iso, &r))
        repair_in_order(frame, r);
}
