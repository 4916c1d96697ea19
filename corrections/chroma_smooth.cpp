// Every colour difference is taken from the frame as it was before smoothing,
// so the result does not depend on the visiting order. The 16-bit and 32-bit
// forms share one cell loop; they differ only in how a sample becomes an EV
// index and back.
#include "corrections/chroma_smooth.h"

#include "base/messages.h"
#include "base/sys_lock.h"
#include "base/vector_lanes.h"
#include "corrections/raw2ev.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int32_t green_floor = 65536;  // greens two stops above black
constexpr int32_t result_floor = 32768; // results more than one stop above black
constexpr int64_t band_cell_rows = 16;  // cell rows (32 sample rows) per band of work

// The median step works on several cells at a time: eight in the lanes of
// AVX2 (chosen at run time), four otherwise, one at a row's end. The lane
// helpers below are always inlined, so no vector crosses a call and the
// calling convention for wide vectors never applies (the compiler's note on
// it comes at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename V>
struct unsigned_lanes;
template <>
struct unsigned_lanes<i32x4> {
    using type = u32x4;
};
template <>
struct unsigned_lanes<i32x8> {
    using type = u32x8;
};

// All ones where a < b, for one value or for lanes.
template <typename T>
[[gnu::always_inline]] inline T mask_less(T a, T b)
{
    if constexpr (std::is_same_v<T, int32_t>)
        return a < b ? -1 : 0;
    else
        return static_cast<T>(a < b);
}

template <typename T>
[[gnu::always_inline]] inline void order(T& a, T& b)
{
    const T lo = lanes_min(a, b);
    b = lanes_max(a, b);
    a = lo;
}

template <typename T>
[[gnu::always_inline]] inline T median3(T a, T b, T c)
{
    return lanes_max(lanes_min(a, b), lanes_min(lanes_max(a, b), c));
}

template <typename T>
[[gnu::always_inline]] inline T median5_of(const T* a)
{
    T a0 = a[0], a1 = a[1], a3 = a[3], a4 = a[4];
    order(a0, a1);
    order(a3, a4);
    const T p = lanes_max(a0, a3);
    T lo = lanes_min(a1, a4);
    T hi = a[2];
    order(lo, hi);
    return lanes_max(lanes_min(hi, p), lo);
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
    const T lo = lanes_max(lanes_max(a[0], a[3]), a[6]);
    const T mid = median3(a[1], a[4], a[7]);
    const T hi = lanes_min(lanes_min(a[2], a[5]), a[8]);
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
    static constexpr int reach = 1;  // cell rows above and below the centre
    static constexpr int count = 5;
    static constexpr int di[count] = {0, -1, 1, 0, 0};
    static constexpr int dj[count] = {0, 0, 0, -1, 1};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median5_of(a); }
};

template <>
struct neighbourhood<1> {
    static constexpr int reach = 1;  // cell rows above and below the centre
    static constexpr int count = 9;
    static constexpr int di[count] = {-1, -1, -1, 0, 0, 0, 1, 1, 1};
    static constexpr int dj[count] = {-1, 0, 1, -1, 0, 1, -1, 0, 1};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median9_of(a); }
};

template <>
struct neighbourhood<2> {
    static constexpr int reach = 2;  // cell rows above and below the centre
    static constexpr int count = 25;
    static constexpr int di[count] = {-2, -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 0,
                                      0,  0,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2};
    static constexpr int dj[count] = {-2, -1, 0, 1, 2, -2, -1, 0, 1, 2, -2, -1, 0,
                                      1,  2,  -2, -1, 0, 1, 2, -2, -1, 0, 1, 2};
    template <typename T>
    [[gnu::always_inline]] static T median(T* a) { return median25_of(a); }
};

// What the first step keeps of the cells of some cell rows, from the frame as
// read: cell c of cell row r at (r − first_row) × cells_w + c.
struct cell_planes {
    const int32_t* diff1;  // EV of the cell's first colour sample minus its green
    const int32_t* diff2;  // the same for the second colour sample
    const int32_t* green;  // the green's EV, or no_green where the cell keeps its samples
    ptrdiff_t cells_w;
    ptrdiff_t first_row;
};

// Below every floor, and far enough from the limits of int32_t that adding a
// difference never overflows.
constexpr int32_t no_green = INT32_MIN / 2;

// Writes the new colour samples of the cells of a run whose lanes `take` are
// all ones, from their EV indices, one sample at a time.
template <typename Sample, typename Store>
struct sample_writer {
    Sample* out;
    ptrdiff_t stride;
    Store store;

    template <typename V>
    [[gnu::always_inline]] void lanes(ptrdiff_t r, ptrdiff_t c, V take, V e1, V e2) const
    {
        Sample* o = out + 2 * r * stride + 2 * c;
        if constexpr (std::is_same_v<V, int32_t>) {
            if (take) {
                o[0] = store(e1);
                o[stride + 1] = store(e2);
            }
        } else {
            for (int i = 0; i < int(sizeof(V) / sizeof(int32_t)); i++)
                if (take[i]) {
                    o[2 * i] = store(e1[i]);
                    o[stride + 1 + 2 * i] = store(e2[i]);
                }
        }
    }
};

#if defined(__x86_64__)
// ev_to_raw of two sets of eight lanes: each index clamped to 0 …
// EV_INDEX_MAX, its entry read as the low half of a 32-bit load (the table is
// padded for the last), plus the black level, in 16 bits. The lanes come and
// go through memory, whole, so that the callers need not be compiled for
// AVX2; the compiler inlines it into those that are.
__attribute__((target("avx2"))) void gather_samples_avx2(const uint16_t* ev2raw, int32_t black, const i32x8* e,
                                                         u32x8* out)
{
    for (int k = 0; k < 2; k++) {
        const __m256i index = _mm256_min_epi32(
            _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + k)), _mm256_setzero_si256()),
            _mm256_set1_epi32(EV_INDEX_MAX));
        const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ev2raw), index, 2);
        const __m256i sample = _mm256_add_epi32(_mm256_and_si256(entry, _mm256_set1_epi32(0xFFFF)),
                                                _mm256_set1_epi32(black));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm256_and_si256(sample, _mm256_set1_epi32(0xFFFF)));
    }
}
#endif

// 16-bit rows: a run of cells covers two rows of sample pairs, colour and
// green on the upper row, green and colour on the lower one. The new samples
// go into the pairs in lanes and each row is stored whole; a pair whose cell
// keeps its samples is written back as it was read. Nothing else reads the
// frame while the new samples are written, and each band writes only its own
// rows.
struct pair_writer16 {
    uint16_t* out;
    ptrdiff_t stride;
    const uint16_t* ev2raw;
    int32_t black;

    template <typename V>
    [[gnu::always_inline]] void lanes(ptrdiff_t r, ptrdiff_t c, V take, V e1, V e2) const
    {
        if constexpr (std::is_same_v<V, int32_t>) {
            const auto store = [this](int32_t e) { return ev_to_raw(ev2raw, e, black); };
            sample_writer<uint16_t, decltype(store)>{out, stride, store}.lanes(r, c, take, e1, e2);
        } else {
            using U = typename unsigned_lanes<V>::type;
#if defined(__x86_64__)
            if constexpr (std::is_same_v<V, i32x8>) {
                const i32x8 e[2] = {e1, e2};
                u32x8 raw[2];
                gather_samples_avx2(ev2raw, black, e, raw);
                merge(r, c, U(take), raw[0], raw[1]);
                return;
            }
#endif
            constexpr auto each = std::make_index_sequence<sizeof(V) / sizeof(int32_t)>{};
            merge(r, c, U(take), samples_of<U>(e1, each), samples_of<U>(e2, each));
        }
    }


    // The samples of EV indices, lane by lane, built in registers (lanes
    // stored one by one in memory and read back whole would wait for the
    // stores each time).
    template <typename U, typename V, size_t... I>
    [[gnu::always_inline]] U samples_of(V e, std::index_sequence<I...>) const
    {
        return U{uint32_t(ev_to_raw(ev2raw, e[I], black))...};
    }

    // The new samples (below 2^16 in each lane) into the pairs of the run's
    // two rows where `take` is all ones.
    template <typename U>
    [[gnu::always_inline]] void merge(ptrdiff_t r, ptrdiff_t c, U take, U low, U high) const
    {
        uint16_t* upper = out + 2 * r * stride + 2 * c;
        uint16_t* lower_row = upper + stride;
        U a = load_lanes<U>(upper);
        U b = load_lanes<U>(lower_row);
        a = (a & ~take) | (((a & 0xFFFF0000u) | low) & take);
        b = (b & ~take) | (((b & 0xFFFFu) | (high << 16)) & take);
        std::memcpy(upper, &a, sizeof a);
        std::memcpy(lower_row, &b, sizeof b);
    }
};

#if defined(__x86_64__)
// ev_of in eight lanes.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i ev_lanes(const int32_t* raw2ev, __m256i s)
{
    const __m256i e = _mm256_i32gather_epi32(raw2ev, s, 4);
    return _mm256_blendv_epi8(e, _mm256_set1_epi32(EV_AT_BLACK), _mm256_cmpeq_epi32(e, _mm256_set1_epi32(INT32_MIN)));
}

// The planes of one cell row of a 16-bit frame, eight cells at a time; `upper`
// and `lower` are the cell row's two sample rows. Returns the cells done; the
// rest are left to the caller.
__attribute__((target("avx2"))) ptrdiff_t planes_row_avx2(const uint16_t* upper, const uint16_t* lower,
                                                          ptrdiff_t cells, const int32_t* raw2ev, int32_t top,
                                                          int32_t* diff1, int32_t* diff2, int32_t* green)
{
    const __m256i low_half = _mm256_set1_epi32(0xFFFF);
    const __m256i below_floor = _mm256_set1_epi32(green_floor - 1);
    const __m256i highest = _mm256_set1_epi32(top);
    const __m256i kept = _mm256_set1_epi32(no_green);
    ptrdiff_t c = 0;
    for (; c + 8 <= cells; c += 8) {
        // Each 32-bit lane holds a cell's two samples of one row.
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + 2 * c));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + 2 * c));
        const __m256i s0 = _mm256_and_si256(a, low_half);
        const __m256i s1 = _mm256_srli_epi32(a, 16);
        const __m256i s2 = _mm256_and_si256(b, low_half);
        const __m256i s3 = _mm256_srli_epi32(b, 16);
        const __m256i sum = _mm256_add_epi32(ev_lanes(raw2ev, s1), ev_lanes(raw2ev, s2));
        // The sum halved toward zero, as integer division does.
        const __m256i g = _mm256_srai_epi32(_mm256_sub_epi32(sum, _mm256_srai_epi32(sum, 31)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(diff1 + c), _mm256_sub_epi32(ev_lanes(raw2ev, s0), g));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(diff2 + c), _mm256_sub_epi32(ev_lanes(raw2ev, s3), g));
        const __m256i brightest = _mm256_max_epi32(_mm256_max_epi32(s0, s1), _mm256_max_epi32(s2, s3));
        const __m256i usable = _mm256_andnot_si256(_mm256_cmpgt_epi32(brightest, highest),
                                                   _mm256_cmpgt_epi32(g, below_floor));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(green + c), _mm256_blendv_epi8(kept, g, usable));
    }
    return c;
}
#endif

// Cells [begin, end) of cell row r: write.lanes(r, c, take, e1, e2) for each
// run of cells from c, with all ones in `take` for the cells that take new
// colour samples and their EV indices (at most EV_INDEX_MAX) in e1 and e2. A
// last window that does not fill the lanes ends at `end`, over cells already
// done, which it does not take again.
template <typename V, typename Hood, typename Write>
[[gnu::always_inline]] inline void smooth_run(const cell_planes& p, ptrdiff_t r, int begin, int end, const Write& write)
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
        const ptrdiff_t centre = (r - p.first_row) * p.cells_w + c;
        V d1[Hood::count];
        V d2[Hood::count];
#pragma GCC unroll 25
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
        V fresh = changes;
        if constexpr (lanes > 1) {
            if (done > c)
                for (int i = 0; i < done - c; i++)
                    fresh[i] = 0;
        }
        write.lanes(r, c, fresh, lanes_min(c1, top), lanes_min(c2, top));
        done = c + lanes;
    }
}

template <typename Hood, typename Write>
void smooth_rows_4(const cell_planes& p, int64_t r_begin, int64_t r_end, int c_begin, int c_end, const Write& write)
{
    for (int64_t r = r_begin; r < r_end; r++)
        smooth_run<i32x4, Hood>(p, r, c_begin, c_end, write);
}

#if defined(__x86_64__)
template <typename Hood, typename Write>
__attribute__((target("avx2"))) void smooth_rows_8(const cell_planes& p, int64_t r_begin, int64_t r_end, int c_begin,
                                                   int c_end, const Write& write)
{
    for (int64_t r = r_begin; r < r_end; r++)
        smooth_run<i32x8, Hood>(p, r, c_begin, c_end, write);
}

#endif

// Scratch planes for the bands running at one time, one per thread that runs
// bands (the caller and the workers); a thread beyond those, one that helps
// with band work while it waits for something, waits for a free slot. A slot
// in use is an undo step of its thread, so that a band abandoned by a fault
// still gives its slot back.
struct scratch_slots {
    struct ticket {
        scratch_slots* owner;
        int slot;
    };
    std::mutex lock;
    std::condition_variable freed;
    std::vector<int> free;
    std::vector<ticket> tickets;    // one per slot, for its undo step

    void add(int slot)
    {
        free.push_back(slot);
        tickets.push_back({this, slot});
    }
    int take()
    {
        int slot;
        {
            sys_lock_guard hold(lock);
            hold.wait(freed, [this] { return !free.empty(); });
            slot = free.back();
            free.pop_back();
        }
        sys_undo_push(&undo_take, &tickets[size_t(slot)]);
        return slot;
    }
    void give_back(int slot)
    {
        sys_undo_pop();
        put_back(slot);
    }
    void put_back(int slot)
    {
        {
            sys_lock_guard hold(lock);
            free.push_back(slot);
        }
        freed.notify_one();
    }
    static void undo_take(void* arg)
    {
        auto* t = static_cast<ticket*>(arg);
        t->owner->put_back(t->slot);
    }
};

// Visits the cells with top-left sample (i, j), both even, from (4, 4) while
// i < h − 5 and j < w − 4; `j + 5 < w` is the same bound for an even width and
// keeps an odd width inside the row; rows are `stride` samples apart.
// ev(sample) gives the EV index, `usable` tells whether a centre cell may be
// rewritten, row_planes(upper, lower, cells, diff1, diff2, green) may take the
// planes of a cell row's first cells faster and returns how many it took,
// `write` puts the new samples of a run of cells into the output,
// which may be `in` itself: a cell writes only its own two colour samples, and
// every colour difference is taken from the frame as read.
//
// The work goes in bands of cell rows, in any order, each band with the planes
// of its rows and of `reach` rows on either side in scratch that stays in the
// processor's cache: it takes the planes of its own rows from the frame before
// it writes them, and those of its margins, which other bands may have
// written by then, from the edges: the planes of the rows on both sides of
// every border between bands, taken from the frame before any band writes.
// Rows above the first band and below the last are never written. Returns
// false, writing nothing, when the scratch cannot be held.
//
// `rows_done`, if any, gets every sample row once when no cell reads or
// writes it any more: a band's own rows when the band is written (nothing
// else reads them: its neighbours took their margins from the edges), and
// the rows outside every band, or the whole frame when nothing is written,
// at the end.
template <typename Hood, typename Sample, typename Ev, typename Usable, typename Writer, typename RowPlanes>
bool smooth_cells(int w, int h, ptrdiff_t stride, const Sample* in, Ev ev, Usable usable, const Writer& write,
                  RowPlanes row_planes, worker_pool* pool, const rows_handler* rows_done = nullptr,
                  const row_steps* source = nullptr)
{
    auto whole_frame_done = [&] {
        run_row_steps_whole(source, h);
        if (rows_done && *rows_done)
            (*rows_done)(0, h);
    };
    if (w < 10 || h < 10) {
        whole_frame_done();
        return true;
    }
    constexpr int reach = Hood::reach;
    const ptrdiff_t cells_w = w / 2;
    // Cell rows from 2 (top-left sample row 4) while the row is below h − 5;
    // cells from column 2 while 2c + 5 < w.
    const int64_t rows = (h - 8) / 2;
    const int c_end = (w - 4) / 2;
    const int64_t bands = (rows + band_cell_rows - 1) / band_cell_rows;
    const size_t row_cells = size_t(cells_w);
    const size_t edge_rows = 2 * reach;
    const size_t slot_rows = band_cell_rows + 2 * reach;
    const size_t slots = worker_count(pool) + 1;
    const size_t edge_planes = size_t(bands) * edge_rows * row_cells;
    const size_t slot_planes = slot_rows * row_cells;
    std::unique_ptr<int32_t[]> scratch(new (std::nothrow) int32_t[3 * (edge_planes + slots * slot_planes)]);
    scratch_slots free_slots;
    try {
        for (size_t k = 0; k < slots; k++)
            free_slots.add(int(k));
    } catch (const std::bad_alloc&) {
        whole_frame_done();
        return false;
    }
    if (!scratch) {
        whole_frame_done();
        return false;
    }

    // Planes of cell rows [from, to) from the frame as read, into planes whose
    // first row is `first`.
    auto take_planes = [&](int32_t* planes, size_t plane_size, ptrdiff_t first, ptrdiff_t from, ptrdiff_t to) {
        for (ptrdiff_t r = from; r < to; r++) {
            int32_t* diff1 = planes + (r - first) * cells_w;
            int32_t* diff2 = diff1 + plane_size;
            int32_t* green = diff2 + plane_size;
            const Sample* row = in + 2 * r * stride;
            const ptrdiff_t done = row_planes(row, row + stride, cells_w, diff1, diff2, green);
            const Sample* q = row + 2 * done;
            for (ptrdiff_t c = done; c < cells_w; c++, q += 2) {
                const int32_t gq = (ev(q[1]) + ev(q[stride])) / 2;
                diff1[c] = ev(q[0]) - gq;
                diff2[c] = ev(q[stride + 1]) - gq;
                green[c] = gq >= green_floor && usable(q, stride) ? gq : no_green;
            }
        }
    };
    // The edge above band k (k ≥ 1): cell rows [b − reach, b + reach) with b
    // the band's first row.
    const size_t edge_size = edge_rows * row_cells;
    int32_t* edges = scratch.get();
    auto edge_of = [&](int64_t k) { return edges + 3 * size_t(k) * edge_size; };
    auto take_edge = [&](int64_t k) {
        const ptrdiff_t b = 2 + k * band_cell_rows;
        take_planes(edge_of(k), edge_size, b - reach, b - reach, b + reach);
    };

    int32_t* slot_base = edges + 3 * edge_planes;
    auto smooth_band = [&](int64_t begin, int64_t end) {
        const int64_t k = begin / band_cell_rows;
        const ptrdiff_t first = 2 + begin - reach;
        const ptrdiff_t own = 2 + begin;
        const ptrdiff_t past = 2 + end;
        const int slot = free_slots.take();
        int32_t* planes = slot_base + 3 * size_t(slot) * slot_planes;
        auto copy_edge = [&](int64_t edge, ptrdiff_t edge_first, ptrdiff_t from, ptrdiff_t to) {
            for (int plane = 0; plane < 3; plane++)
                std::copy(edge_of(edge) + plane * edge_size + (from - edge_first) * cells_w,
                          edge_of(edge) + plane * edge_size + (to - edge_first) * cells_w,
                          planes + plane * slot_planes + (from - first) * cells_w);
        };
        if (k == 0)
            take_planes(planes, slot_planes, first, first, own);
        else
            copy_edge(k, own - reach, first, own);
        take_planes(planes, slot_planes, first, own, past);
        if (k == bands - 1)
            take_planes(planes, slot_planes, first, past, past + reach);
        else
            copy_edge(k + 1, past - reach, past, past + reach);
        const cell_planes p{planes, planes + slot_planes, planes + 2 * slot_planes, cells_w, first};
#if defined(__x86_64__)
        if (cpu_has_avx2())
            smooth_rows_8<Hood>(p, own, past, 2, c_end, write);
        else
#endif
            smooth_rows_4<Hood>(p, own, past, 2, c_end, write);
        free_slots.give_back(slot);
        if (rows_done && *rows_done)
            (*rows_done)(2 * own, 2 * past);
    };
    if (source) {
        // Segment k holds the sample rows of band k, the first also those
        // above it and the last those below: once a segment is finished, the
        // edge above it has its final rows, and its band runs as soon as the
        // next segment is finished too.
        auto bounds = [&](int64_t k) -> int64_t {
            if (k == 0)
                return 0;
            if (k == bands)
                return h;
            return 2 * (2 + k * band_cell_rows);
        };
        run_row_segments(
            pool, bands, bounds, *source,
            [&](int64_t k) {
                if (k > 0)
                    take_edge(k);
            },
            [&](int64_t k) { smooth_band(k * band_cell_rows, std::min(rows, (k + 1) * band_cell_rows)); });
    } else {
        run_bands(pool, bands, 1, [&](int64_t begin, int64_t end) {
            for (int64_t k = std::max<int64_t>(begin, 1); k < end; k++)
                take_edge(k);
        });
        run_bands(pool, rows, band_cell_rows, smooth_band);
    }
    if (rows_done && *rows_done) {
        (*rows_done)(0, 4);
        (*rows_done)(4 + 2 * rows, h);
    }
    return true;
}

// In place on a frame whose rows are `stride` samples apart.
template <typename Hood>
void smooth16(int w, int h, ptrdiff_t stride, uint16_t* samples, const int32_t* raw2ev,
              const uint16_t* ev2raw, int32_t black, worker_pool* pool, const rows_handler& rows_done,
              const row_steps* source)
{
    // A sample beyond the table (after the dual-ISO preview the frame reaches
    // 65532) reads the table's last entry; rewriting such a cell would pull it
    // down to black + 16383, so it keeps its samples.
    const int32_t top = black + 16383;
    auto usable = [top](const uint16_t* c, ptrdiff_t step) {
        return c[0] <= top && c[1] <= top && c[step] <= top && c[step + 1] <= top;
    };
    auto row_planes = [raw2ev, top](const uint16_t* upper, const uint16_t* lower, ptrdiff_t cells, int32_t* diff1,
                                    int32_t* diff2, int32_t* green) -> ptrdiff_t {
#if defined(__x86_64__)
        if (cpu_has_avx2())
            return planes_row_avx2(upper, lower, cells, raw2ev, top, diff1, diff2, green);
#endif
        return 0;
    };
    smooth_cells<Hood>(
        w, h, stride, samples, [raw2ev](uint16_t s) { return ev_of(raw2ev, s); }, usable,
        pair_writer16{samples, stride, ev2raw, black}, row_planes, pool, &rows_done, source);
}

template <typename Hood>
void smooth32(int w, int h, const int32_t* in, int32_t* out, const int32_t* raw2ev,
              size_t entries, const int32_t* ev2raw, worker_pool* pool)
{
    const int32_t last = static_cast<int32_t>(std::min<size_t>(entries, INT32_MAX) - 1);
    const auto store = [ev2raw](int32_t e) { return ev2raw[e]; };
    smooth_cells<Hood>(
        w, h, w, in, [raw2ev, last](int32_t s) { return raw2ev[std::clamp(s, 0, last)]; },
        [](const int32_t*, ptrdiff_t) { return true; }, sample_writer<int32_t, decltype(store)>{out, w, store},
        [](const int32_t*, const int32_t*, ptrdiff_t, int32_t*, int32_t*, int32_t*) -> ptrdiff_t { return 0; }, pool);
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

void chroma_smooth_frame(const frame_view& frame, int method, worker_pool* pool, const rows_handler& rows_done,
                         const row_steps* source)
{
    const int32_t black = frame.black_level;
    const int32_t* raw2ev = get_raw2ev(black);
    if (!raw2ev) {
        run_row_steps_whole(source, frame.height);
        if (rows_done)
            rows_done(0, frame.height);
        return;
    }
    const uint16_t* ev2raw = get_ev2raw16();
    const int w = frame.width;
    const int h = frame.height;
    const ptrdiff_t pitch = frame.pitch;
    uint16_t* samples = frame.samples;
    // The methods take every colour difference from the frame before they
    // write into it, so the frame is its own working copy.
    switch (method) {
    case 2: smooth16<neighbourhood<0>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool, rows_done, source); break;
    case 3: smooth16<neighbourhood<1>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool, rows_done, source); break;
    case 5: smooth16<neighbourhood<2>>(w, h, pitch, samples, raw2ev, ev2raw, black, pool, rows_done, source); break;
    default:
        run_row_steps_whole(source, h);
        msg_error("Unsupported chroma smooth method\n");
        if (rows_done)
            rows_done(0, h);
        break;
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
