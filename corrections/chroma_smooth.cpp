// Every colour difference is taken from the frame as it was before smoothing,
// so the result does not depend on the visiting order. The 16-bit and 32-bit
// forms share one cell loop; they differ only in how a sample becomes an EV
// index and back.
#include "corrections/chroma_smooth.h"

#include "base/messages.h"
#include "corrections/raw2ev.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int32_t green_floor = 65536;  // greens two stops above black
constexpr int32_t result_floor = 32768; // results more than one stop above black
constexpr int64_t band_cell_rows = 8;   // cell rows (16 sample rows) per band of work

inline void order(int32_t& a, int32_t& b)
{
    int32_t lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

inline int32_t median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <int Radius>
struct neighbourhood;

// The centre and its four edge neighbours.
template <>
struct neighbourhood<0> {
    static constexpr int count = 5;
    static constexpr int di[count] = {0, -1, 1, 0, 0};
    static constexpr int dj[count] = {0, 0, 0, -1, 1};
    static int32_t median(int32_t* a) { return median5(a); }
};

template <>
struct neighbourhood<1> {
    static constexpr int count = 9;
    static constexpr int di[count] = {-1, -1, -1, 0, 0, 0, 1, 1, 1};
    static constexpr int dj[count] = {-1, 0, 1, -1, 0, 1, -1, 0, 1};
    static int32_t median(int32_t* a) { return median9(a); }
};

template <>
struct neighbourhood<2> {
    static constexpr int count = 25;
    static constexpr int di[count] = {-2, -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 0,
                                      0,  0,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2};
    static constexpr int dj[count] = {-2, -1, 0, 1, 2, -2, -1, 0, 1, 2, -2, -1, 0,
                                      1,  2,  -2, -1, 0, 1, 2, -2, -1, 0, 1, 2};
    static int32_t median(int32_t* a) { return median25(a); }
};

// Visits the cells with top-left sample (i, j), both even, from (4, 4) while
// i < h − 5 and j < w − 4; `j + 5 < w` is the same bound for an even width and
// keeps an odd width inside the row; rows are `stride` samples apart.
// ev(sample) gives the EV index, `usable`
// tells whether a centre cell may be rewritten, `store`(ev) the new sample.
// The colour differences of every cell are taken from `in` before anything is
// written, so `out` may be `in` itself: a cell writes only its own two colour
// samples, after reading them, and greens are never written. Bands of cell
// rows therefore go to the workers in any order. Returns false, writing
// nothing, when the differences cannot be held.
template <typename Hood, typename Sample, typename Ev, typename Usable, typename Store>
bool smooth_cells(int w, int h, ptrdiff_t stride, const Sample* in, Sample* out, Ev ev,
                  Usable usable, Store store, worker_pool* pool)
{
    if (w < 10 || h < 10)
        return true;
    const ptrdiff_t cells_w = w / 2;
    const size_t cells = size_t(cells_w) * (h / 2);
    std::unique_ptr<int32_t[]> diff(new (std::nothrow) int32_t[2 * cells]);
    if (!diff)
        return false;
    int32_t* diff1 = diff.get();
    int32_t* diff2 = diff.get() + cells;
    run_bands(pool, h / 2, band_cell_rows, [&](int64_t begin, int64_t end) {
        for (ptrdiff_t r = begin; r < end; r++)
            for (ptrdiff_t c = 0; c < cells_w; c++) {
                const Sample* q = in + 2 * r * stride + 2 * c;
                const int32_t gq = (ev(q[1]) + ev(q[stride])) / 2;
                diff1[r * cells_w + c] = ev(q[0]) - gq;
                diff2[r * cells_w + c] = ev(q[stride + 1]) - gq;
            }
    });

    auto smooth_row = [&](int i) {
        for (int j = 4; j + 5 < w; j += 2) {
            const Sample* c = in + i * stride + j;
            const int32_t g = (ev(c[1]) + ev(c[stride])) / 2;
            if (g < green_floor || !usable(c, stride))
                continue;
            const ptrdiff_t centre = (i / 2) * cells_w + j / 2;
            int32_t d1[Hood::count];
            int32_t d2[Hood::count];
            for (int n = 0; n < Hood::count; n++) {
                const ptrdiff_t k = centre + Hood::di[n] * cells_w + Hood::dj[n];
                d1[n] = diff1[k];
                d2[n] = diff2[k];
            }
            const int32_t c1 = g + Hood::median(d1);
            const int32_t c2 = g + Hood::median(d2);
            if (c1 > result_floor && c2 > result_floor) {
                Sample* o = out + i * stride + j;
                o[0] = store(std::min(c1, EV_INDEX_MAX));
                o[stride + 1] = store(std::min(c2, EV_INDEX_MAX));
            }
        }
    };
    // Cell rows with top-left rows i = 4, 6, … below h − 5.
    run_bands(pool, (h - 8) / 2, band_cell_rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++)
            smooth_row(4 + 2 * static_cast<int>(r));
    });
    return true;
}

// In place on a frame whose rows are `stride` samples apart.
template <typename Hood>
void smooth16(int w, int h, ptrdiff_t stride, uint16_t* samples, const int32_t* raw2ev,
              const int32_t* ev2raw, int32_t black, worker_pool* pool)
{
    // A sample beyond the table (after the dual-ISO preview the frame reaches
    // 65532) reads the table's last entry; rewriting such a cell would pull it
    // down to black + 16383, so it keeps its samples.
    const int32_t top = black + 16383;
    auto usable = [top](const uint16_t* c, ptrdiff_t stride) {
        return c[0] <= top && c[1] <= top && c[stride] <= top && c[stride + 1] <= top;
    };
    smooth_cells<Hood>(
        w, h, stride, samples, samples, [raw2ev](uint16_t s) { return ev_of(raw2ev, s); }, usable,
        [ev2raw, black](int32_t e) { return ev_to_raw(ev2raw, e, black); }, pool);
}

template <typename Hood>
void smooth32(int w, int h, const int32_t* in, int32_t* out, const int32_t* raw2ev,
              size_t entries, const int32_t* ev2raw, worker_pool* pool)
{
    const int32_t last = static_cast<int32_t>(std::min<size_t>(entries, INT32_MAX) - 1);
    smooth_cells<Hood>(
        w, h, w, in, out, [raw2ev, last](int32_t s) { return raw2ev[std::clamp(s, 0, last)]; },
        [](const int32_t*, ptrdiff_t) { return true; },
        [ev2raw](int32_t e) { return ev2raw[e]; }, pool);
}

} // namespace

int32_t median5(const int32_t* a)
{
    int32_t a0 = a[0], a1 = a[1], a3 = a[3], a4 = a[4];
    order(a0, a1);
    order(a3, a4);
    const int32_t p = std::max(a0, a3);
    int32_t lo = std::min(a1, a4);
    int32_t hi = a[2];
    order(lo, hi);
    return std::max(std::min(hi, p), lo);
}

// Sort each row of three; the median of nine is the median of the largest row
// minimum, the median row median and the smallest row maximum.
int32_t median9(int32_t* a)
{
    for (int r = 0; r < 9; r += 3) {
        order(a[r], a[r + 1]);
        order(a[r + 1], a[r + 2]);
        order(a[r], a[r + 1]);
    }
    const int32_t lo = std::max({a[0], a[3], a[6]});
    const int32_t mid = median3(a[1], a[4], a[7]);
    const int32_t hi = std::min({a[2], a[5], a[8]});
    return median3(lo, mid, hi);
}

namespace {

struct exchange {
    uint8_t lo;
    uint8_t hi;
};

struct network {
    std::array<exchange, 256> pairs{};
    int count = 0;
};

// Batcher's odd-even merge sort of 32 values, restricted to the first 25
// (the 7 others stand for values above all, which no exchange ever moves) and
// pruned to the exchanges that the middle output depends on.
constexpr network median25_network()
{
    network sort;
    constexpr int n = 32;
    for (int p = 1; p < n; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; i++)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < 25)
                        sort.pairs[sort.count++] = {uint8_t(i + j), uint8_t(i + j + k)};

    bool needed[25] = {};
    bool keep[256] = {};
    needed[12] = true;
    for (int c = sort.count - 1; c >= 0; c--) {
        const exchange e = sort.pairs[c];
        if (needed[e.lo] || needed[e.hi]) {
            keep[c] = true;
            needed[e.lo] = needed[e.hi] = true;
        }
    }
    network pruned;
    for (int c = 0; c < sort.count; c++)
        if (keep[c])
            pruned.pairs[pruned.count++] = sort.pairs[c];
    return pruned;
}

constexpr network median25_exchanges = median25_network();

template <size_t... C>
inline void run_median25_network(int32_t* v, std::index_sequence<C...>)
{
    (order(v[median25_exchanges.pairs[C].lo], v[median25_exchanges.pairs[C].hi]), ...);
}

} // namespace

int32_t median25(int32_t* a)
{
    // Unrolled at compile time, on local copies the compiler keeps in registers.
    int32_t v[25];
    std::copy(a, a + 25, v);
    run_median25_network(v, std::make_index_sequence<median25_exchanges.count>{});
    return v[12];
}

void chroma_smooth_frame(const frame_view& frame, int method, worker_pool* pool)
{
    const int32_t black = frame.black_level;
    const int32_t* raw2ev = get_raw2ev(black);
    if (!raw2ev)
        return;
    const int32_t* ev2raw = get_ev2raw();
    const int w = frame.width;
    const int h = frame.height;
    const ptrdiff_t pitch = frame.pitch;
    uint16_t* samples = frame.samples;
    // The methods take every colour difference from the frame before they
    // write into it, so the frame is its own working copy.
    switch (method) {
    case 2: smooth16<neighbourhood<0>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool); break;
    case 3: smooth16<neighbourhood<1>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool); break;
    case 5: smooth16<neighbourhood<2>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool); break;
    default: msg_error("Unsupported chroma smooth method\n"); break;
    }
}

void chroma_smooth_32(int w, int h, const int32_t* in, int32_t* out, int method,
                      const int32_t* raw2ev, size_t raw2ev_entries, const int32_t* ev2raw,
                      worker_pool* pool)
{
    if (raw2ev_entries == 0)
        return;
    switch (method) {
    case 2: smooth32<neighbourhood<0>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw, pool); break;
    case 3: smooth32<neighbourhood<1>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw, pool); break;
    case 5: smooth32<neighbourhood<2>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw, pool); break;
    default: msg_error("Unsupported chroma smooth method\n"); break;
    }
}
