// Every colour difference is taken from the frame as it was before smoothing,
// so the result does not depend on the visiting order. The 16-bit and 32-bit
// forms share one cell loop; they differ only in how a sample becomes an EV
// index and back.
#include "corrections/chroma_smooth.h"

#include "base/messages.h"
#include "corrections/raw2ev.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace {

constexpr int32_t green_floor = 65536;  // greens two stops above black
constexpr int32_t result_floor = 32768; // results more than one stop above black
constexpr int64_t band_cell_rows = 8;   // cell rows (16 sample rows) per band of work

// The median step works on several cells at a time: eight in the lanes of
// AVX2 (chosen at run time), four otherwise, one at a row's end. The lane
// helpers below are always inlined, so no vector crosses a call and the
// calling convention for wide vectors never applies (the compiler's note on
// it comes at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));

// All ones where a < b, for one value or for lanes.
template <typename T>
[[gnu::always_inline]] inline T mask_less(T a, T b)
{
    if constexpr (std::is_same_v<T, int32_t>)
        return a < b ? -1 : 0;
    else
        return (T)(a < b);
}

template <typename T>
[[gnu::always_inline]] inline T lower(T a, T b)
{
    const T a_less = mask_less(a, b);
    return (a & a_less) | (b & ~a_less);
}

template <typename T>
[[gnu::always_inline]] inline T higher(T a, T b)
{
    const T b_less = mask_less(b, a);
    return (a & b_less) | (b & ~b_less);
}

template <typename T>
[[gnu::always_inline]] inline void order(T& a, T& b)
{
    const T lo = lower(a, b);
    b = higher(a, b);
    a = lo;
}

template <typename T>
[[gnu::always_inline]] inline T median3(T a, T b, T c)
{
    return higher(lower(a, b), lower(higher(a, b), c));
}

template <typename T>
[[gnu::always_inline]] inline T median5_of(const T* a)
{
    T a0 = a[0], a1 = a[1], a3 = a[3], a4 = a[4];
    order(a0, a1);
    order(a3, a4);
    const T p = higher(a0, a3);
    T lo = lower(a1, a4);
    T hi = a[2];
    order(lo, hi);
    return higher(lower(hi, p), lo);
}

// Sort each row of three; the median of nine is the median of the largest row
// minimum, the median row median and the smallest row maximum.
template <typename T>
[[gnu::always_inline]] inline T median9_of(T* a)
{
    for (int r = 0; r < 9; r += 3) {
        order(a[r], a[r + 1]);
        order(a[r + 1], a[r + 2]);
        order(a[r], a[r + 1]);
    }
    const T lo = higher(higher(a[0], a[3]), a[6]);
    const T mid = median3(a[1], a[4], a[7]);
    const T hi = lower(lower(a[2], a[5]), a[8]);
    return median3(lo, mid, hi);
}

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

template <typename T, size_t... C>
[[gnu::always_inline]] inline void run_median25_network(T* v, std::index_sequence<C...>)
{
    (order(v[median25_exchanges.pairs[C].lo], v[median25_exchanges.pairs[C].hi]), ...);
}

// Unrolled at compile time, on local copies the compiler keeps in registers.
template <typename T>
[[gnu::always_inline]] inline T median25_of(const T* a)
{
    T v[25];
    std::copy(a, a + 25, v);
    run_median25_network(v, std::make_index_sequence<median25_exchanges.count>{});
    return v[12];
}

template <int Radius>
struct neighbourhood;

// The centre and its four edge neighbours.
template <>
struct neighbourhood<0> {
    static constexpr int count = 5;
    static constexpr int di[count] = {0, -1, 1, 0, 0};
    static constexpr int dj[count] = {0, 0, 0, -1, 1};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median5_of(a); }
};

template <>
struct neighbourhood<1> {
    static constexpr int count = 9;
    static constexpr int di[count] = {-1, -1, -1, 0, 0, 0, 1, 1, 1};
    static constexpr int dj[count] = {-1, 0, 1, -1, 0, 1, -1, 0, 1};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median9_of(a); }
};

template <>
struct neighbourhood<2> {
    static constexpr int count = 25;
    static constexpr int di[count] = {-2, -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 0,
                                      0,  0,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2};
    static constexpr int dj[count] = {-2, -1, 0, 1, 2, -2, -1, 0, 1, 2, -2, -1, 0,
                                      1,  2,  -2, -1, 0, 1, 2, -2, -1, 0, 1, 2};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median25_of(a); }
};

// What the first step keeps of every cell (cell c of cell row r at
// r × cells_w + c), from the frame as read.
struct cell_planes {
    const int32_t* diff1;  // EV of the cell's first colour sample minus its green
    const int32_t* diff2;  // the same for the second colour sample
    const int32_t* green;  // the green's EV, or no_green where the cell keeps its samples
    ptrdiff_t cells_w;
};

// Below every floor, and far enough from the limits of int32_t that adding a
// difference never overflows.
constexpr int32_t no_green = INT32_MIN / 2;

template <typename V>
[[gnu::always_inline]] inline V load_lanes(const int32_t* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Cells [begin, end) of cell row r: write(r, c, e1, e2) for every cell that
// takes new colour samples, with their EV indices (at most EV_INDEX_MAX), in
// order of c. A last window that does not fill the lanes ends at `end`, over
// cells already done, whose results are not written again.
template <typename V, typename Hood, typename Write>
[[gnu::always_inline]] inline void smooth_run(const cell_planes& p, ptrdiff_t r, int begin, int end, Write& write)
{
    constexpr int lanes = sizeof(V) / sizeof(int32_t);
    if constexpr (lanes > 1) {
        if (end - begin < lanes) {
            smooth_run<int32_t, Hood>(p, r, begin, end, write);
            return;
        }
    }
    const V zero{};
    for (int c = begin, done = begin; done < end; c += lanes) {
        c = std::min(c, end - lanes);
        const ptrdiff_t centre = r * p.cells_w + c;
        V d1[Hood::count];
        V d2[Hood::count];
        for (int n = 0; n < Hood::count; n++) {
            const ptrdiff_t k = centre + Hood::di[n] * p.cells_w + Hood::dj[n];
            d1[n] = load_lanes<V>(p.diff1 + k);
            d2[n] = load_lanes<V>(p.diff2 + k);
        }
        const V g = load_lanes<V>(p.green + centre);
        const V c1 = g + Hood::median(d1);
        const V c2 = g + Hood::median(d2);
        const V floor_green = zero + green_floor;
        const V floor_result = zero + result_floor;
        const V changes = ~mask_less(g, floor_green) & mask_less(floor_result, c1) & mask_less(floor_result, c2);
        const V top = zero + EV_INDEX_MAX;
        const V e1 = lower(c1, top);
        const V e2 = lower(c2, top);
        int32_t changed[lanes], first[lanes], second[lanes];
        std::memcpy(changed, &changes, sizeof changes);
        std::memcpy(first, &e1, sizeof e1);
        std::memcpy(second, &e2, sizeof e2);
        for (int i = std::max(0, done - c); i < lanes; i++)
            if (changed[i])
                write(r, c + i, first[i], second[i]);
        done = c + lanes;
    }
}

template <typename Hood, typename Write>
void smooth_rows_4(const cell_planes& p, int64_t r_begin, int64_t r_end, int c_begin, int c_end, Write& write)
{
    for (int64_t r = r_begin; r < r_end; r++)
        smooth_run<i32x4, Hood>(p, r, c_begin, c_end, write);
}

#if defined(__x86_64__)
template <typename Hood, typename Write>
__attribute__((target("avx2"))) void smooth_rows_8(const cell_planes& p, int64_t r_begin, int64_t r_end, int c_begin,
                                                   int c_end, Write& write)
{
    for (int64_t r = r_begin; r < r_end; r++)
        smooth_run<i32x8, Hood>(p, r, c_begin, c_end, write);
}

bool has_avx2()
{
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Visits the cells with top-left sample (i, j), both even, from (4, 4) while
// i < h − 5 and j < w − 4; `j + 5 < w` is the same bound for an even width and
// keeps an odd width inside the row; rows are `stride` samples apart.
// ev(sample) gives the EV index, `usable` tells whether a centre cell may be
// rewritten, `store`(ev) the new sample. The first step takes every cell's
// colour differences and green from `in`; the second writes into `out`, which
// may be `in` itself: a cell writes only its own two colour samples, and the
// second step reads nothing of the frame. Bands of cell rows therefore go to
// the workers in any order. Returns false, writing nothing, when the
// differences cannot be held.
template <typename Hood, typename Sample, typename Ev, typename Usable, typename Store>
bool smooth_cells(int w, int h, ptrdiff_t stride, const Sample* in, Sample* out, Ev ev,
                  Usable usable, Store store, worker_pool* pool)
{
    if (w < 10 || h < 10)
        return true;
    const ptrdiff_t cells_w = w / 2;
    const size_t cells = size_t(cells_w) * (h / 2);
    std::unique_ptr<int32_t[]> planes(new (std::nothrow) int32_t[3 * cells]);
    if (!planes)
        return false;
    int32_t* diff1 = planes.get();
    int32_t* diff2 = diff1 + cells;
    int32_t* green = diff2 + cells;
    run_bands(pool, h / 2, band_cell_rows, [&](int64_t begin, int64_t end) {
        for (ptrdiff_t r = begin; r < end; r++)
            for (ptrdiff_t c = 0; c < cells_w; c++) {
                const Sample* q = in + 2 * r * stride + 2 * c;
                const int32_t gq = (ev(q[1]) + ev(q[stride])) / 2;
                const ptrdiff_t k = r * cells_w + c;
                diff1[k] = ev(q[0]) - gq;
                diff2[k] = ev(q[stride + 1]) - gq;
                green[k] = gq >= green_floor && usable(q, stride) ? gq : no_green;
            }
    });

    const cell_planes p{diff1, diff2, green, cells_w};
    auto write = [&](ptrdiff_t r, ptrdiff_t c, int32_t e1, int32_t e2) {
        Sample* o = out + 2 * r * stride + 2 * c;
        o[0] = store(e1);
        o[stride + 1] = store(e2);
    };
    // Cell rows from the one with top-left row 4, below h − 5; cells from
    // column 2 while 2c + 5 < w.
    const int c_end = (w - 4) / 2;
    run_bands(pool, (h - 8) / 2, band_cell_rows, [&](int64_t begin, int64_t end) {
#if defined(__x86_64__)
        if (has_avx2()) {
            smooth_rows_8<Hood>(p, 2 + begin, 2 + end, 2, c_end, write);
            return;
        }
#endif
        smooth_rows_4<Hood>(p, 2 + begin, 2 + end, 2, c_end, write);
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
    return median5_of(a);
}

int32_t median9(int32_t* a)
{
    return median9_of(a);
}

int32_t median25(int32_t* a)
{
    return median25_of(a);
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
