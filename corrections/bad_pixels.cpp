#include "corrections/bad_pixels.h"

#include "corrections/raw2ev.h"
#include "corrections/selection.h"

#include <cstddef>

namespace {

constexpr int32_t cold_margin = 96;
constexpr int32_t hot_margin = 96;
constexpr int32_t hot_ev = 65536;        // two stops
constexpr int32_t aggressive_ev = 32768; // one stop

} // namespace

void fix_bad_pixels(const frame_view& frame, bool aggressive, bool dual_iso)
{
    const int32_t black = frame.black_level;
    const int32_t* ev = get_raw2ev(black);
    if (!ev)
        return;
    const int w = frame.width;
    const int h = frame.height;
    const ptrdiff_t pitch = frame.pitch;
    if (h < 13)
        return;
    // Rows of the same colour two apart; in a dual-ISO frame those hold the
    // other exposure, and the nearest rows of the same exposure are four apart.
    const int step = dual_iso ? 4 : 2;

    for (int y = 6; y < h - 6; y++) {
        uint16_t* row = frame_row(frame, y);
        for (int x = 6; x < w - 6; x++) {
            // The neighbours are held negated, so that the k-th smallest of
            // the array is the k-th largest neighbour.
            int32_t neg[8];
            int32_t hi1 = -1;
            int32_t hi2 = -1;
            int n = 0;
            for (int dy = -step; dy <= step; dy += step) {
                const uint16_t* nrow = row + dy * pitch;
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
            if (p < black - cold_margin) {
                row[x] = static_cast<uint16_t>(-kth_smallest_int(neg, 8, 3));
                continue;
            }
            if (p <= black + hot_margin)
                continue;
            const int32_t ev_p = ev_of(ev, static_cast<uint16_t>(p));
            if (ev_p - ev_of(ev, static_cast<uint16_t>(hi2)) > hot_ev) {
                row[x] = static_cast<uint16_t>(-kth_smallest_int(neg, 8, 2));
                continue;
            }
            if (aggressive) {
                const int32_t t = -kth_smallest_int(neg, 8, 2);
                if (ev_p - ev_of(ev, static_cast<uint16_t>(hi2)) > aggressive_ev ||
                    ev_p - ev_of(ev, static_cast<uint16_t>(t)) > aggressive_ev)
                    row[x] = static_cast<uint16_t>(t);
            }
        }
    }
}
