// The estimate of a plane sample is taken from its own plane row only, so a
// column offset survives in the residual while the scene does not; a window
// never crosses a green step of more than 500, so edges are not blurred into
// the estimate. All plane arithmetic is on signed 16-bit values, as stored.
#include "corrections/pattern_noise.h"

#include "base/messages.h"
#include "base/vector_lanes.h"
#include "corrections/selection.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The lane helpers here are always inlined, so no wide vector crosses a call;
// the note on their calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr int edge_threshold = 500;
constexpr int window_left = 25;
constexpr int window_right = 25;    // exclusive: 24 columns to the right
constexpr int window_max = 50;
constexpr int min_rows = 10;
constexpr int min_half = 2;         // narrower windows are left one-sided
constexpr int plane_max = 32760;
// Flatness: the noise of a plane is measured per band of 256 levels as the
// lower quartile of the differences of samples two plane rows apart in a
// column; a sample is flat when a pair of its neighbours on either side,
// across and along its column, differ by at most flat_factor such quartiles
// (about one and a half times the spread of one difference), and the
// estimate lies within that of the pair's mean.
constexpr int level_bands = 128;
constexpr int band_shift = 8;
constexpr int difference_cap = 256;
constexpr int min_band_samples = 64;
constexpr int flat_factor = 5;
constexpr int min_limit = 6;
// Bands of work: plane rows (and frame row pairs) per band, plane columns
// per band of the column medians. The noise counts are kept per band of
// rows and added up after; counts add up the same in any order.
constexpr int64_t band_rows = 32;
constexpr int64_t band_columns = 16;
constexpr size_t noise_cells = static_cast<size_t>(level_bands) * difference_cap;

size_t bands_of(size_t n, int64_t step)
{
    return std::max<size_t>((n + step - 1) / step, 1);
}

// Rows per band of the noise counts of a plane `w` columns wide: a band
// covers at least noise_cells samples, so that the counts never take more
// room than the plane itself (a plane a few columns wide and thousands of
// rows tall would otherwise need a table of counts for every 32 rows).
int64_t noise_band_rows(size_t w)
{
    const size_t columns = std::max<size_t>(w, 1);
    return std::max<int64_t>(band_rows, static_cast<int64_t>((noise_cells + columns - 1) / columns));
}

// Bands of noise counts of a w × h plane: one per band of its inner rows.
size_t noise_bands(size_t w, size_t h)
{
    return bands_of(h > 2 ? h - 2 : 0, noise_band_rows(w));
}

// The sizes a pass over a pw × ph plane needs, in values.
struct pass_sizes {
    size_t column = 0;      // one column of ph values per band of columns
    size_t shift = 0;
    size_t noise = 0;       // noise_cells counts per band of rows
};

pass_sizes sizes_of_pass(size_t pw, size_t ph)
{
    return {bands_of(pw, band_columns) * std::max<size_t>(ph, 1), std::max<size_t>(pw, 1),
            noise_bands(pw, ph) * noise_cells};
}

// Working memory of the passes over a w × h frame and over its transposed
// copy: the four planes and their estimates, and the per-column buffers,
// each sized for the larger of the two passes. Every buffer is bounded by
// the planes' area (plus one table of noise counts), whatever the frame's
// shape.
struct pass_memory {
    std::vector<int16_t> planes;    // P00 P10 P01 P11 S00 S10 S01 S11
    std::vector<int32_t> column;
    std::vector<int32_t> shift;
    std::vector<int32_t> noise;
    std::vector<uint8_t> usable;    // one flag per sample of a plane
};

pass_sizes sizes_of_frame(size_t w, size_t h)
{
    const pass_sizes a = sizes_of_pass(w / 2, h / 2);
    const pass_sizes b = sizes_of_pass(h / 2, w / 2);
    return {std::max(a.column, b.column), std::max(a.shift, b.shift), std::max(a.noise, b.noise)};
}

bool reserve_pass(pass_memory& mem, size_t w, size_t h)
{
    const pass_sizes sizes = sizes_of_frame(w, h);
    try {
        mem.planes.resize(8 * (w / 2) * (h / 2));
        mem.column.resize(sizes.column);
        mem.shift.resize(sizes.shift);
        mem.noise.resize(sizes.noise);
        mem.usable.resize((w / 2) * (h / 2));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int band_of(int16_t v)
{
    return std::clamp(v >> band_shift, 0, level_bands - 1);
}

// The pairs of neighbours of index i along a line of n samples, one on
// either side: either of the two nearest on one side with either of the two
// nearest on the other. At an end, the first two on the inner side and the
// two after them. Returns how many pairs there are (at most four).
int line_pairs(int i, int n, int (&a)[4], int (&b)[4])
{
    if (n < 3)
        return 0;
    int pairs = 0;
    auto add = [&](int x, int y) {
        if (x >= 0 && x < n && y >= 0 && y < n) {
            a[pairs] = x;
            b[pairs] = y;
            pairs++;
        }
    };
    if (i == 0) {
        add(1, 2);
        add(3, 4);
    } else if (i == n - 1) {
        add(n - 2, n - 3);
        add(n - 4, n - 5);
    } else {
        for (int x : {i - 1, i - 2})
            for (int y : {i + 1, i + 2})
                add(x, y);
    }
    return pairs;
}

// limits[band] becomes the largest neighbour difference of a flat sample
// at that band's levels, from the noise of the plane: flat_factor times the
// lower quartile of the differences of samples two rows apart in a column,
// or of the nearest band with enough of them. All limits stay at the cap
// when no band has. `counts` holds noise_cells counts per band of rows.
void measure_flatness(const int16_t* plane, int w, int h, int32_t* counts, int32_t* limits,
                      worker_pool* pool)
{
    const int64_t inner = std::max(h - 2, 0);
    const int64_t rows = noise_band_rows(static_cast<size_t>(w));
    run_bands(pool, inner, rows, [&](int64_t begin, int64_t end) {
        int32_t* own = counts + static_cast<size_t>(begin / rows) * noise_cells;
        std::fill(own, own + noise_cells, 0);
        for (int64_t r = begin + 1; r < end + 1; r++)
            for (int c = 0; c < w; c++) {
                const int64_t i = r * w + c;
                const int d = std::abs(plane[i - w] - plane[i + w]);
                own[band_of(plane[i]) * difference_cap + std::min(d, difference_cap - 1)]++;
            }
    });
    if (inner == 0)
        std::fill(counts, counts + noise_cells, 0);
    for (size_t b = 1; b < bands_of(static_cast<size_t>(inner), rows); b++) {
        const int32_t* part = counts + b * noise_cells;
        for (size_t k = 0; k < noise_cells; k++)
            counts[k] += part[k];
    }
    int quartile[level_bands];
    for (int b = 0; b < level_bands; b++) {
        const int32_t* band = counts + b * difference_cap;
        int64_t total = 0;
        for (int d = 0; d < difference_cap; d++)
            total += band[d];
        quartile[b] = -1;
        if (total < min_band_samples)
            continue;
        int64_t seen = 0;
        int d = 0;
        while ((seen += band[d]) <= (total - 1) / 4)
            d++;
        quartile[b] = d;
    }
    // Noise does not fall as the level rises: a band's figure is at most
    // that of any brighter band, which caps bands where texture dominates.
    for (int b = level_bands - 2; b >= 0; b--)
        if (quartile[b + 1] >= 0 && (quartile[b] < 0 || quartile[b] > quartile[b + 1]))
            quartile[b] = quartile[b] < 0 ? -1 : quartile[b + 1];
    for (int b = 0; b < level_bands; b++) {
        int m = -1;
        for (int k = 0; k < level_bands && m < 0; k++) {
            if (b - k >= 0 && quartile[b - k] >= 0)
                m = quartile[b - k];
            else if (b + k < level_bands && quartile[b + k] >= 0)
                m = quartile[b + k];
        }
        limits[b] = m < 0 ? difference_cap : std::max(flat_factor * m, min_limit);
    }
}

typedef int16_t i16x4 __attribute__((vector_size(8)));
typedef int16_t i16x8_lanes __attribute__((vector_size(16)));

template <typename W, typename S>
[[gnu::always_inline]] inline W widen(const int16_t* p)
{
    return __builtin_convertvector(load_lanes<S>(p), W);
}

template <typename W>
[[gnu::always_inline]] inline W lanes_abs(W x)
{
    return x < 0 ? -x : x;
}

// The flags of the samples of the plane row starting at `at` from column 2,
// a lane of W at a time while a whole lane lies before column `end`, each
// the test of left_out_inside in fix_columns: the sample counts unless it
// is clipped, on an edge, or not flat along or across its column. Returns
// the column it stopped at.
template <typename W, typename S>
[[gnu::always_inline]] inline int flags_in_lanes(const int16_t* plane, const int16_t* estimate, int w,
                                                 int64_t at, int end, int32_t white,
                                                 const int32_t* limits, uint8_t* flags)
{
    constexpr int lanes = sizeof(W) / sizeof(int32_t);
    int c = 2;
    for (; c + lanes <= end; c += lanes) {
        const int16_t* p = plane + at + c;
        const W level = widen<W, S>(p);
        W limit;
        for (int k = 0; k < lanes; k++)
            limit[k] = limits[std::clamp(level[k] >> band_shift, 0, level_bands - 1)];
        const W l1 = widen<W, S>(p - 1), l2 = widen<W, S>(p - 2);
        const W r1 = widen<W, S>(p + 1), r2 = widen<W, S>(p + 2);
        // The flattest pair along the row, the first of equals in the order
        // (l1, r1), (l1, r2), (l2, r1), (l2, r2).
        W best = lanes_abs(l1 - r1);
        W sum = l1 + r1;
        const W d12 = lanes_abs(l1 - r2), d21 = lanes_abs(l2 - r1), d22 = lanes_abs(l2 - r2);
        sum = d12 < best ? l1 + r2 : sum;
        best = lanes_min(best, d12);
        sum = d21 < best ? l2 + r1 : sum;
        best = lanes_min(best, d21);
        sum = d22 < best ? l2 + r2 : sum;
        best = lanes_min(best, d22);
        const W u1 = widen<W, S>(p - w), u2 = widen<W, S>(p - 2 * w);
        const W v1 = widen<W, S>(p + w), v2 = widen<W, S>(p + 2 * w);
        const W across = lanes_min(lanes_min(lanes_abs(u1 - v1), lanes_abs(u1 - v2)),
                                   lanes_min(lanes_abs(u2 - v1), lanes_abs(u2 - v2)));
        const W estimated = widen<W, S>(estimate + at + c);
        const W out = (level >= white) | (lanes_abs(l2 - r2) > edge_threshold) | (best > limit) |
                      (lanes_abs(2 * estimated - sum) > 2 * limit) | (across > limit);
        for (int k = 0; k < lanes; k++)
            flags[c + k] = out[k] ? 0 : 1;
    }
    return c;
}

int flags_in_lanes_4(const int16_t* plane, const int16_t* estimate, int w, int64_t at, int end,
                     int32_t white, const int32_t* limits, uint8_t* flags)
{
    return flags_in_lanes<i32x4, i16x4>(plane, estimate, w, at, end, white, limits, flags);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int flags_in_lanes_8(const int16_t* plane, const int16_t* estimate,
                                                     int w, int64_t at, int end, int32_t white,
                                                     const int32_t* limits, uint8_t* flags)
{
    return flags_in_lanes<i32x8, i16x8_lanes>(plane, estimate, w, at, end, white, limits, flags);
}
#endif

int inside_flags(const int16_t* plane, const int16_t* estimate, int w, int64_t at, int end,
                 int32_t white, const int32_t* limits, uint8_t* flags)
{
#if defined(__x86_64__)
    if (cpu_has_avx2())
        return flags_in_lanes_8(plane, estimate, w, at, end, white, limits, flags);
#endif
    return flags_in_lanes_4(plane, estimate, w, at, end, white, limits, flags);
}

// `column` holds h values per band of columns, `usable` w × h flags.
void fix_columns(int16_t* plane, const int16_t* estimate, int w, int h, int32_t white,
                 int32_t* column, int32_t* shift, int32_t* noise, uint8_t* usable,
                 worker_pool* pool)
{
    const int64_t size = static_cast<int64_t>(w) * h;
    int32_t limits[level_bands];
    measure_flatness(plane, w, h, noise, limits, pool);
    // A position is left out when it sits on an edge (the plane two samples
    // before and after it in row order differ by more than the threshold),
    // is clipped, or is not flat: the scene varies there by more than the
    // noise, so its residual against the estimate tells picture, not pattern.
    auto left_out = [&](int r, int c) {
        const int64_t i = static_cast<int64_t>(r) * w + c;
        if (plane[i] >= white)
            return true;
        if (i >= 2 && i <= size - 3 && std::abs(plane[i - 2] - plane[i + 2]) > edge_threshold)
            return true;
        const int32_t limit = limits[band_of(plane[i])];
        // Of the pairs of neighbours, the flattest counts, so that an offset
        // column (or row) beside the sample on either side does not hide it.
        const int16_t* row = plane + static_cast<int64_t>(r) * w;
        int a[4], b[4];
        int best = -1;
        int best_diff = 0;
        for (int k = 0, pairs = line_pairs(c, w, a, b); k < pairs; k++) {
            const int d = std::abs(row[a[k]] - row[b[k]]);
            if (best < 0 || d < best_diff) {
                best = k;
                best_diff = d;
            }
        }
        if (best >= 0 && (best_diff > limit ||
                          std::abs(2 * estimate[i] - row[a[best]] - row[b[best]]) > 2 * limit))
            return true;
        best_diff = -1;
        for (int k = 0, pairs = line_pairs(r, h, a, b); k < pairs; k++) {
            const int d = std::abs(plane[static_cast<int64_t>(a[k]) * w + c] -
                                   plane[static_cast<int64_t>(b[k]) * w + c]);
            best_diff = best_diff < 0 ? d : std::min(best_diff, d);
        }
        return best_diff > limit;
    };

    // The same test where both neighbours on either side lie inside the
    // plane, the pairs taken in the order line_pairs gives them.
    auto left_out_inside = [&](int64_t i, const int16_t* row, int c) {
        if (plane[i] >= white)
            return true;
        if (i >= 2 && i <= size - 3 && std::abs(plane[i - 2] - plane[i + 2]) > edge_threshold)
            return true;
        const int32_t limit = limits[band_of(plane[i])];
        const int l1 = row[c - 1], l2 = row[c - 2], r1 = row[c + 1], r2 = row[c + 2];
        int best_diff = std::abs(l1 - r1);
        int sum = l1 + r1;
        if (const int d = std::abs(l1 - r2); d < best_diff) {
            best_diff = d;
            sum = l1 + r2;
        }
        if (const int d = std::abs(l2 - r1); d < best_diff) {
            best_diff = d;
            sum = l2 + r1;
        }
        if (const int d = std::abs(l2 - r2); d < best_diff) {
            best_diff = d;
            sum = l2 + r2;
        }
        if (best_diff > limit || std::abs(2 * estimate[i] - sum) > 2 * limit)
            return true;
        const int u1 = plane[i - w], u2 = plane[i - 2 * w], d1 = plane[i + w], d2 = plane[i + 2 * w];
        const int across = std::min(std::min(std::abs(u1 - d1), std::abs(u1 - d2)),
                                    std::min(std::abs(u2 - d1), std::abs(u2 - d2)));
        return across > limit;
    };
    // Which samples count, worked out row by row (1: it counts).
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            const int16_t* row = plane + r * w;
            uint8_t* flags = usable + r * w;
            const bool inner_row = r >= 2 && r + 2 < h;
            // Inside the plane, a lane of samples at a time as far as whole
            // lanes go.
            const int lanes_done = inner_row ? inside_flags(plane, estimate, w, r * w, w - 2, white,
                                                            limits, flags)
                                             : 2;
            for (int c = 0; c < w; c++) {
                if (c >= 2 && c < lanes_done)
                    continue;
                const bool inside = inner_row && c >= 2 && c + 2 < w;
                flags[c] = inside ? !left_out_inside(r * w + c, row, c)
                                   : !left_out(static_cast<int>(r), c);
            }
        }
    });
    run_bands(pool, w, band_columns, [&](int64_t begin, int64_t end) {
        int32_t* values = column + static_cast<size_t>(begin / band_columns) * h;
        for (int c = static_cast<int>(begin); c < end; c++) {
            int n = 0;
            for (int r = 0; r < h; r++) {
                const int64_t i = static_cast<int64_t>(r) * w + c;
                if (usable[i])
                    values[n++] = static_cast<int16_t>(plane[i] - estimate[i]);
            }
            shift[c] = n >= min_rows ? -kth_smallest_int(values, n, (n - 1) / 2) : 0;
        }
    });
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            int16_t* row = plane + r * w;
            for (int c = 0; c < w; c++)
                row[c] = static_cast<int16_t>(std::clamp(row[c] + shift[c], -32767, 32767));
        }
    });
    const int32_t d = kth_smallest_int(shift, w, (w - 1) / 2);
    run_bands(pool, size, band_rows * w, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            const int32_t v = plane[i] - d;
            plane[i] = static_cast<int16_t>(v < 1 ? 0 : std::min(v, plane_max));
        }
    });
}

// Runs one pass with memory already reserved for a w × h frame whose rows
// are `pitch` samples apart.
void run_pass(uint16_t* samples, int w, int h, ptrdiff_t pitch, int32_t white, pass_memory& mem,
              worker_pool* pool)
{
    const int pw = w / 2;
    const int ph = h / 2;
    const size_t area = static_cast<size_t>(pw) * ph;
    if (area == 0)
        return;
    int16_t* p[4];
    int16_t* s[4];
    for (int n = 0; n < 4; n++) {
        p[n] = mem.planes.data() + n * area;
        s[n] = mem.planes.data() + (4 + n) * area;
    }
    // Plane n holds column parity n % 2 and row parity n / 2: P00, P10, P01, P11.
    // Samples above the 16-bit signed range are held at its top, not wrapped
    // into negative values.
    run_bands(pool, ph, band_rows, [&](int64_t begin, int64_t end) {
        for (ptrdiff_t r = begin; r < end; r++)
            for (int n = 0; n < 4; n++) {
                const uint16_t* src = samples + (2 * r + n / 2) * pitch + n % 2;
                int16_t* dst = p[n] + static_cast<size_t>(r) * pw;
                for (int c = 0; c < pw; c++)
                    dst[c] = static_cast<int16_t>(std::min<int>(src[2 * c], 32767));
            }
    });

    smooth_planes(p[0], p[1], p[2], p[3], s[0], s[1], s[2], s[3], pw, ph, pool);
    for (int n = 0; n < 4; n++)
        fix_columns(p[n], s[n], pw, ph, white, mem.column.data(), mem.shift.data(),
                    mem.noise.data(), mem.usable.data(), pool);

    run_bands(pool, ph, band_rows, [&](int64_t begin, int64_t end) {
        for (ptrdiff_t r = begin; r < end; r++)
            for (int n = 0; n < 4; n++) {
                uint16_t* dst = samples + (2 * r + n / 2) * pitch + n % 2;
                const int16_t* src = p[n] + static_cast<size_t>(r) * pw;
                for (int c = 0; c < pw; c++)
                    dst[2 * c] = static_cast<uint16_t>(src[c]);
            }
    });
}

typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef int16_t i16x16 __attribute__((vector_size(32)));

// The values of a window kept in ascending order as the window slides: a
// value leaving is taken out and one entering put in at its place, so the
// lower median is read off, the same value a selection over the window
// gives, without sorting the window again at each column. The values sit
// in one of two buffers, padded with the greatest value to the capacity;
// the usual step (one value out, one in) writes the other buffer, a lane
// of V at a time, from the ranks of the two values.
template <typename V>
struct sorted_window {
    static constexpr int lanes = sizeof(V) / sizeof(int16_t);
    static constexpr int capacity = 64;
    static constexpr int16_t pad = 32767;
    static_assert(capacity >= window_max && capacity % lanes == 0);
    // One value before each buffer and a lane after it, read and never used.
    int16_t buffer[2][1 + capacity + 16];
    int16_t* v = buffer[0] + 1;
    int spare_used = 0;    // values of the spare buffer that may not be padding
    int n = 0;

    sorted_window()
    {
        std::fill(&buffer[0][0], &buffer[0][0] + sizeof buffer / sizeof(int16_t), pad);
    }
    void assign(const int16_t* values, int count)
    {
        const int old = n;
        std::copy(values, values + count, v);
        n = count;
        std::sort(v, v + n);
        std::fill(v + n, v + std::max(n, old), pad);
    }
    // How many values lie below y: the padding never does, so every block
    // is counted, in one straight run.
    [[gnu::always_inline]] int below(V vy) const
    {
        V count = V{};
#pragma GCC unroll 8
        for (int j = 0; j < capacity / lanes; j++)
            count += load_lanes<V>(v + j * lanes) < vy;
        int total = 0;
        for (int k = 0; k < lanes; k++)
            total -= count[k];
        return total;
    }
    // The three ways the values change.
    enum step { take_out, put_in, swap_in };
    // Writes the values after the step into the spare buffer, block by
    // block from those now held, and uses it: x leaves from place i, y
    // enters at place q among the values without x.
    template <step kind>
    [[gnu::always_inline]] void rewrite(int count, V vi, V vq, V vy)
    {
        const int blocks = (std::max({n, count, spare_used}) + lanes - 1) / lanes;
        V index;
        for (int k = 0; k < lanes; k++)
            index[k] = static_cast<int16_t>(k);
        int16_t* out = (v == buffer[0] + 1 ? buffer[1] : buffer[0]) + 1;
        for (int j = 0; j < blocks; j++, index += static_cast<int16_t>(lanes)) {
            const V prev = load_lanes<V>(v + j * lanes - 1);
            const V cur = load_lanes<V>(v + j * lanes);
            const V next = load_lanes<V>(v + j * lanes + 1);
            V r;
            if constexpr (kind == take_out) {
                r = index < vi ? cur : next;
            } else if constexpr (kind == put_in) {
                r = index < vq ? cur : (index == vq ? vy : prev);
            } else {
                r = index < vq ? (index < vi ? cur : next) : (index - 1 < vi ? prev : cur);
                r = index == vq ? vy : r;
            }
            std::memcpy(out + j * lanes, &r, sizeof r);
        }
        spare_used = n;
        n = count;
        v = out;
    }
    // Takes one x out: the values from its place on move down one.
    [[gnu::always_inline]] void remove(int16_t x)
    {
        const V vi = V{} + static_cast<int16_t>(below(V{} + x));
        rewrite<take_out>(n - 1, vi, V{}, V{});
    }
    // Puts y in: the values from its place on move up one.
    [[gnu::always_inline]] void insert(int16_t y)
    {
        const V vy = V{} + y;
        rewrite<put_in>(n + 1, V{}, V{} + static_cast<int16_t>(below(vy)), vy);
    }
    // Takes one x out and puts y in. Of the values without x, those below
    // y's rank keep their place or move down one, those above it move up.
    [[gnu::always_inline]] void replace(int16_t x, int16_t y)
    {
        const V vy = V{} + y;
        const V vi = V{} + static_cast<int16_t>(below(V{} + x));
        const V vq = V{} + static_cast<int16_t>(below(vy) - (x < y));
        rewrite<swap_in>(n, vi, vq, vy);
    }
    int16_t lower_median() const { return v[(n - 1) / 2]; }
};

// One bit per lane of a lane mask, set where the lane is, from the first
// lane up.
template <typename V>
[[gnu::always_inline]] inline unsigned lane_bits(V mask)
{
    constexpr int lanes = sizeof(V) / sizeof(int16_t);
    V weight;
    for (int k = 0; k < lanes; k++)
        weight[k] = static_cast<int16_t>(1u << k);
    const V bits = mask & weight;
    unsigned all = 0;
    for (int k = 0; k < lanes; k++)
        all |= static_cast<uint16_t>(bits[k]);
    return all;
}

// Puts the values of a column into the four windows (in) or takes them out.
template <bool in, typename V>
[[gnu::always_inline]] inline void move_column(sorted_window<V>& w10, sorted_window<V>& w01,
                                               sorted_window<V>& wdr, sorted_window<V>& wdb,
                                               const int16_t (&t)[4])
{
    if constexpr (in) {
        w10.insert(t[0]);
        w01.insert(t[1]);
        wdr.insert(t[2]);
        wdb.insert(t[3]);
    } else {
        w10.remove(t[0]);
        w01.remove(t[1]);
        wdr.remove(t[2]);
        wdb.remove(t[3]);
    }
}

// The estimates of the plane row that starts at `base`.
template <typename V>
[[gnu::always_inline]] inline void smooth_plane_row(const int16_t* p00, const int16_t* p10, const int16_t* p01, const int16_t* p11,
                      int16_t* s00, int16_t* s10, int16_t* s01, int16_t* s11, size_t base, int pw)
{
    const int16_t* q00 = p00 + base;
    const int16_t* q10 = p10 + base;
    const int16_t* q01 = p01 + base;
    const int16_t* q11 = p11 + base;
    // The greens of the columns a window may reach, [x - window_left,
    // x + window_right), and a few before, in a ring by column.
    constexpr int ring = 64;
    static_assert(ring >= window_left + window_right + 2);
    // Each green is held twice, ring apart, so that any run of up to ring
    // columns is one stretch of memory.
    int16_t greens[2 * ring] = {};
    auto green = [&](int c) { return greens[c & (ring - 1)]; };
    // The four windows: the two greens and the red and blue differences
    // from green, over columns [first, end) of the row.
    sorted_window<V> w10, w01, wdr, wdb;
    // A column entering (in) or leaving the four windows; the values are
    // those of the column c, whose green is g.
    auto values = [&](int c, int16_t g, int16_t (&out)[4]) {
        out[0] = q10[c];
        out[1] = q01[c];
        out[2] = static_cast<int16_t>(q00[c] - g);
        out[3] = static_cast<int16_t>(q11[c] - g);
    };
    int first = 0;
    int end = 0;    // no window yet
    int16_t r00 = 0, r10 = 0, r01 = 0, r11 = 0;
    // The least and the greatest green over the columns a window may reach,
    // [x - window_left, x + window_right), as queues of column indices in
    // rings (a value that a later one undercuts, or exceeds, can never be
    // the least, or the greatest, again): where they lie within the edge
    // threshold of the green at x, no column there ends the window.
    int low[ring], high[ring];
    int low_first = 0, low_end = 0, high_first = 0, high_end = 0;
    int reach = 0;
    for (int x = 0; x < pw; x++) {
        for (; reach < std::min(x + window_right, pw); reach++) {
            const int16_t g = static_cast<int16_t>((q10[reach] + q01[reach]) / 2);
            greens[reach & (ring - 1)] = g;
            greens[(reach & (ring - 1)) + ring] = g;
            while (low_end > low_first && green(low[(low_end - 1) & (ring - 1)]) >= g)
                low_end--;
            low[low_end++ & (ring - 1)] = reach;
            while (high_end > high_first && green(high[(high_end - 1) & (ring - 1)]) <= g)
                high_end--;
            high[high_end++ & (ring - 1)] = reach;
        }
        while (low[low_first & (ring - 1)] < x - window_left)
            low_first++;
        while (high[high_first & (ring - 1)] < x - window_left)
            high_first++;
        const int gx = green(x);
        int m = x + 1;
        int k = x - 1;
        if (gx - green(low[low_first & (ring - 1)]) <= edge_threshold &&
            green(high[high_first & (ring - 1)]) - gx <= edge_threshold) {
            m = std::min(x + window_right, pw);
            k = std::max(x - window_left, 0) - 1;
        } else {
            // The nearest green step on either side, a lane of columns at a
            // time; columns past the row's reach read stale greens, which
            // the bounds on m and k then override.
            const int limit = std::min(x + window_right, pw);
            const int lowest = std::max(x - window_left, 0);
            const V above = V{} + static_cast<int16_t>(std::min(gx + edge_threshold, 32767));
            const V below = V{} + static_cast<int16_t>(std::max(gx - edge_threshold, -32768));
            constexpr int lanes = sizeof(V) / sizeof(int16_t);
            m = limit;
            for (int c0 = x + 1; c0 < limit; c0 += lanes) {
                const V g = load_lanes<V>(greens + (c0 & (ring - 1)));
                if (const unsigned bits = lane_bits(g > above || g < below)) {
                    m = std::min(c0 + __builtin_ctz(bits), limit);
                    break;
                }
            }
            k = lowest - 1;
            for (int c0 = x - lanes; c0 + lanes > lowest; c0 -= lanes) {
                const V g = load_lanes<V>(greens + (c0 & (ring - 1)));
                if (const unsigned bits = lane_bits(g > above || g < below)) {
                    k = std::max(c0 + (31 - __builtin_clz(bits)), lowest - 1);
                    break;
                }
            }
        }
        // Centred on x where there is room on both sides, so that a
        // smooth gradient of the scene leaves no residual.
        const int half = std::min(x - k - 1, m - 1 - x);
        if (half >= min_half) {
            k = x - half - 1;
            m = x + half + 1;
        }
        const int a = k + 1;
        if (a != first || m != end) {
            const int kept = std::min(m, end) - std::max(a, first);
            if (kept * 2 < m - a) {
                int16_t v10[window_max], v01[window_max], vdr[window_max], vdb[window_max];
                int n = 0;
                for (int c = a; c < m; c++, n++) {
                    const int16_t g = green(c);
                    v10[n] = q10[c];
                    v01[n] = q01[c];
                    vdr[n] = static_cast<int16_t>(q00[c] - g);
                    vdb[n] = static_cast<int16_t>(q11[c] - g);
                }
                w10.assign(v10, n);
                w01.assign(v01, n);
                wdr.assign(vdr, n);
                wdb.assign(vdb, n);
            } else if (a == first + 1 && m == end + 1) {
                // The usual step: one column leaves, the next one enters.
                const int16_t g = green(first);
                const int16_t h = green(end);
                w10.replace(q10[first], q10[end]);
                w01.replace(q01[first], q01[end]);
                wdr.replace(static_cast<int16_t>(q00[first] - g), static_cast<int16_t>(q00[end] - h));
                wdb.replace(static_cast<int16_t>(q11[first] - g), static_cast<int16_t>(q11[end] - h));
            } else {
                int16_t t[4];
                for (int c = first; c < a; c++) {
                    values(c, green(c), t);
                    move_column<false>(w10, w01, wdr, wdb, t);
                }
                for (int c = m; c < end; c++) {
                    values(c, green(c), t);
                    move_column<false>(w10, w01, wdr, wdb, t);
                }
                for (int c = a; c < first; c++) {
                    values(c, green(c), t);
                    move_column<true>(w10, w01, wdr, wdb, t);
                }
                for (int c = end; c < m; c++) {
                    values(c, green(c), t);
                    move_column<true>(w10, w01, wdr, wdb, t);
                }
            }
            first = a;
            end = m;
            r10 = w10.lower_median();
            r01 = w01.lower_median();
            const int g = (r10 + r01) / 2;
            r00 = static_cast<int16_t>(g + wdr.lower_median());
            r11 = static_cast<int16_t>(g + wdb.lower_median());
        }
        s00[base + x] = r00;
        s10[base + x] = r10;
        s01[base + x] = r01;
        s11[base + x] = r11;
    }
}

void smooth_plane_row_8(const int16_t* p00, const int16_t* p10, const int16_t* p01,
                        const int16_t* p11, int16_t* s00, int16_t* s10, int16_t* s01,
                        int16_t* s11, size_t base, int pw)
{
    smooth_plane_row<i16x8>(p00, p10, p01, p11, s00, s10, s01, s11, base, pw);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void smooth_plane_row_16(const int16_t* p00, const int16_t* p10,
                                                         const int16_t* p01, const int16_t* p11,
                                                         int16_t* s00, int16_t* s10, int16_t* s01,
                                                         int16_t* s11, size_t base, int pw)
{
    smooth_plane_row<i16x16>(p00, p10, p01, p11, s00, s10, s01, s11, base, pw);
}
#endif

// The transposed copy of an 8 × 8 block of samples, rows `sp` and `dp`
// apart, in three rounds of interleaving lanes.
[[gnu::always_inline]] inline void transpose_block(const uint16_t* src, ptrdiff_t sp, uint16_t* dst, ptrdiff_t dp)
{
    u16x8 r[8];
    for (int i = 0; i < 8; i++)
        r[i] = load_lanes<u16x8>(src + i * sp);
    // Round 1: pairs of rows interleaved sample by sample.
    u16x8 a[8];
    for (int i = 0; i < 4; i++) {
        a[2 * i] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
        a[2 * i + 1] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    }
    // Round 2: pairs of those, two samples at a time.
    u16x8 b[8];
    for (int i = 0; i < 2; i++)
        for (int half = 0; half < 2; half++) {
            const u16x8 x = a[4 * i + half];
            const u16x8 y = a[4 * i + 2 + half];
            b[4 * i + 2 * half] = __builtin_shufflevector(x, y, 0, 1, 8, 9, 2, 3, 10, 11);
            b[4 * i + 2 * half + 1] = __builtin_shufflevector(x, y, 4, 5, 12, 13, 6, 7, 14, 15);
        }
    // Round 3: the two halves of the block, four samples at a time.
    for (int k = 0; k < 4; k++) {
        const u16x8 lo = __builtin_shufflevector(b[k], b[4 + k], 0, 1, 2, 3, 8, 9, 10, 11);
        const u16x8 hi = __builtin_shufflevector(b[k], b[4 + k], 4, 5, 6, 7, 12, 13, 14, 15);
        std::memcpy(dst + (2 * k) * dp, &lo, sizeof lo);
        std::memcpy(dst + (2 * k + 1) * dp, &hi, sizeof hi);
    }
}

// dst (rows dst_pitch apart) becomes the transposed copy of the w × h
// image src (rows src_pitch apart), in bands of tile rows: whole blocks of
// 8 × 8 samples through lanes, the samples of the rest one by one.
void transpose(const uint16_t* src, ptrdiff_t src_pitch, uint16_t* dst, ptrdiff_t dst_pitch,
               int w, int h, worker_pool* pool)
{
    constexpr int tile = 32;
    run_bands(pool, h, tile, [&](int64_t begin, int64_t end) {
        const int y0 = static_cast<int>(begin);
        const int y1 = static_cast<int>(end);
        const int yb = y0 + (y1 - y0) / 8 * 8;  // rows of whole blocks end here
        for (int x0 = 0; x0 < w; x0 += tile) {
            const int x1 = std::min(x0 + tile, w);
            const int xb = x0 + (x1 - x0) / 8 * 8;  // and columns here
            for (ptrdiff_t y = y0; y < yb; y += 8)
                for (ptrdiff_t x = x0; x < xb; x += 8)
                    transpose_block(src + y * src_pitch + x, src_pitch, dst + x * dst_pitch + y, dst_pitch);
            for (ptrdiff_t y = y0; y < y1; y++)
                for (ptrdiff_t x = y < yb ? xb : x0; x < x1; x++)
                    dst[x * dst_pitch + y] = src[y * src_pitch + x];
        }
    });
}

} // namespace

void smooth_planes(const int16_t* p00, const int16_t* p10, const int16_t* p01,
                   const int16_t* p11, int16_t* s00, int16_t* s10, int16_t* s01, int16_t* s11,
                   int pw, int ph, worker_pool* pool)
{
    // Each plane row is estimated on its own, so bands of rows go to the workers.
    run_bands(pool, ph, band_rows, [&](int64_t begin, int64_t end) {
        [[maybe_unused]] const bool wide = cpu_has_avx2();
        for (int64_t r = begin; r < end; r++) {
            const size_t base = static_cast<size_t>(r) * pw;
#if defined(__x86_64__)
            if (wide) {
                smooth_plane_row_16(p00, p10, p01, p11, s00, s10, s01, s11, base, pw);
                continue;
            }
#endif
            smooth_plane_row_8(p00, p10, p01, p11, s00, s10, s01, s11, base, pw);
        }
    });
}

bool fix_plane_columns(int16_t* plane, const int16_t* estimate, int w, int h,
                       int32_t white_level, worker_pool* pool)
{
    if (w < 1 || h < 1)
        return true;
    std::vector<int32_t> column, shift, noise;
    std::vector<uint8_t> usable;
    try {
        usable.resize(static_cast<size_t>(w) * h);
        column.resize(bands_of(w, band_columns) * h);
        shift.resize(w);
        noise.resize(noise_bands(static_cast<size_t>(w), static_cast<size_t>(h)) * noise_cells);
    } catch (const std::bad_alloc&) {
        return false;
    }
    fix_columns(plane, estimate, w, h, white_level, column.data(), shift.data(), noise.data(),
                usable.data(), pool);
    return true;
}

bool pattern_noise_pass(const frame_view& frame, worker_pool* pool)
{
    const int w = frame.width;
    const int h = frame.height;
    pass_memory mem;
    if (!reserve_pass(mem, static_cast<size_t>(std::max(w, 0)), static_cast<size_t>(std::max(h, 0))))
        return false;
    run_pass(frame.samples, w, h, frame.pitch, frame.white_level, mem, pool);
    return true;
}

uint64_t pattern_noise_scratch_bytes(int width, int height)
{
    if (width < 2 || height < 2)
        return 0;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const pass_sizes sizes = sizes_of_frame(w, h);
    return w * h * sizeof(uint16_t) + 8 * (w / 2) * (h / 2) * sizeof(int16_t) + (w / 2) * (h / 2) +
           (sizes.column + sizes.shift + sizes.noise) * sizeof(int32_t);
}

void fix_pattern_noise_frame(const frame_view& frame, worker_pool* pool)
{
    msg_info("Fixing pattern noise...\n");
    const int w = frame.width;
    const int h = frame.height;
    const ptrdiff_t pitch = frame.pitch;
    const int32_t white_level = frame.white_level;
    uint16_t* samples = frame.samples;
    if (w < 2 || h < 2)
        return;
    pass_memory mem;
    std::vector<uint16_t> transposed;
    try {
        transposed.resize(static_cast<size_t>(w) * h);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!reserve_pass(mem, static_cast<size_t>(w), static_cast<size_t>(h)))
        return;

    run_pass(samples, w, h, pitch, white_level, mem, pool);
    transpose(samples, pitch, transposed.data(), h, w, h, pool);
    run_pass(transposed.data(), h, w, h, white_level, mem, pool);
    transpose(transposed.data(), h, samples, pitch, h, w, pool);
}
