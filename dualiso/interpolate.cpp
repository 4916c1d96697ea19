// Edge-directed interpolation squeezes the frame into a mosaic of two
// half-height images (dark rows, then bright rows) so that AMaZE sees each
// exposure as an ordinary Bayer image; the grey of its output shows where
// edges run. Only where a wrong direction would show (clipped bright samples,
// dark samples in deep shadow) is the direction searched; elsewhere the
// vertical one is taken. Every step writes each row from rows it does not
// write, so bands of rows go to the workers in any order.
#include "dualiso/interpolate.h"

#include "base/messages.h"
#include "base/vector_lanes.h"
#include "dualiso/amaze_demosaic.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Estimates, for the inner pixels of a dual-ISO frame, the value the other exposure would have had
// there, and copies the row's own sample next to it. Both interpolators read raw20, average in EV
// through a table set they hold locked, and write the dark and bright images. The edge-directed
// one goes from squeezed mosaic to demosaiced planes, grey EV image, direction per pixel and then
// output; the mean23 one works straight from neighbouring samples. Neither covers the frame's
// edges, so fill_borders has to run after them.
const edge_point edge_directions[EDGE_DIRECTIONS][4] = {
    {{-4, 2}, {-2, 1}, {4, -2}, {6, -3}},
    {{-3, 2}, {-1, 1}, {3, -2}, {4, -3}},
    {{-2, 2}, {-1, 1}, {2, -2}, {3, -3}},
    {{-1, 2}, {-1, 1}, {1, -2}, {2, -3}},
    {{-1, 2}, {0, 1}, {1, -2}, {1, -3}},
    {{0, 2}, {0, 1}, {0, -2}, {0, -3}},
    {{1, 2}, {0, 1}, {-1, -2}, {-1, -3}},
    {{1, 2}, {1, 1}, {-1, -2}, {-2, -3}},
    {{2, 2}, {1, 1}, {-2, -2}, {-3, -3}},
    {{3, 2}, {1, 1}, {-3, -2}, {-4, -3}},
    {{4, 2}, {2, 1}, {-4, -2}, {-6, -3}},
};

namespace {

// Index of the table row whose four points all have a column offset of 0. It is the direction of
// pixels that are not searched and the one the search penalises least.
constexpr int vertical = 5;
constexpr int plane_padding = 16;
// The tallies of the direction search are indexed by begin / band_rows, so that loop's band size
// and its vector's length must both come from this constant.
constexpr int64_t band_rows = 16;

// A float sample as a 20-bit index: truncated, below 1 (or not a number) 0.
int32_t sample_index(float v)
{
    // The negated comparison also catches a NaN, which fails every ordering test and has no
    // defined conversion to an integer.
    if (!(v >= 1.0f))
        return 0;
    // The limit is tested before the cast, because converting a float outside the integer's range
    // is undefined.
    return v >= float{RAW20_MAX} ? RAW20_MAX : static_cast<int32_t>(v);
}

// Reflects about the edge column without repeating it: with w = 100, column −3 reads 3 and column
// 101 reads 2 × 99 − 101 = 97. An even column stays even, so the Bayer colour is kept. The min and
// max only matter for frames narrower than the overshoot.
int mirror_column(int x, int w)
{
    if (x < 0)
        return std::min(-x, w - 1);
    if (x >= w)
        return std::max(2 * (w - 1) - x, 0);
    return x;
}

// h rows of w + 16 floats from the stock, zero-filled in bands of rows
// when `zero`, and their row pointers.
struct plane {
    scratch_buffer<float> data;
    std::vector<float*> rows;

    plane(scratch_stock& stock, int w, int h, bool zero, worker_pool* pool)
        : data(stock, static_cast<size_t>(w + plane_padding) * h), rows(h)
    {
        const size_t stride = static_cast<size_t>(w + plane_padding);
        for (int y = 0; y < h; y++)
            rows[y] = data.data() + static_cast<size_t>(y) * stride;
        if (!zero)
            return;
        run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
            std::fill(rows[begin], rows[begin] + static_cast<size_t>(end - begin) * stride, 0.0f);
        });
    }
};

// Row y of the frame → row of the squeezed mosaic: dark rows from the first
// dark row on, bright rows from (h / 4) × 2 + the first bright row on; a row
// that would land at h or beyond is not placed and maps to row 0.
std::vector<int> squeeze_rows(const hdr_frame& f, std::vector<char>& placed)
{
    std::vector<int> squeezed(f.h, 0);
    placed.assign(f.h, 0);
    // −1 means that no row of that exposure has been found yet; four rows are enough because the
    // exposures alternate every two rows.
    int first[2] = {-1, -1};
    for (int y = 0; y < 4 && y < f.h; y++) {
        const int b = row_is_bright(f, y) ? 1 : 0;
        if (first[b] < 0)
            first[b] = y;
    }
    // The bright offset (h / 4) × 2 is even, so each placed row keeps its parity and with it its
    // Bayer colours. With h = 12 and bright rows 2, 3, 6, 7, 10, 11, the dark rows go to 0–5 and
    // the bright ones start at 6 + 2 = 8: rows 2, 3, 6, 7 land on 8–11, and rows 10 and 11 find no
    // place.
    int next[2] = {first[0], (f.h / 4) * 2 + first[1]};
    for (int y = 0; y < f.h; y++) {
        const int b = row_is_bright(f, y) ? 1 : 0;
        if (next[b] >= 0 && next[b] < f.h) {
            squeezed[y] = next[b]++;
            placed[y] = 1;
        }
    }
    return squeezed;
}

// The other exposure's image of row y, and the row's own.
int32_t* other_image(const hdr_frame& f, int y)
{
    return row_is_bright(f, y) ? f.dark : f.bright;
}

int32_t* own_image(const hdr_frame& f, int y)
{
    return row_is_bright(f, y) ? f.bright : f.dark;
}

// The EV of every sample of a plane row, as edge_interp reads them.
void ev_row_plain(const float* row, int w, const ev_lut& lut, int32_t* out)
{
    for (int x = 0; x < w; x++)
        out[x] = lut_ev(lut, sample_index(row[x]));
}

#if defined(__x86_64__)
// The same, eight samples at a time; the rest as above.
__attribute__((target("avx2"))) void ev_row_avx2(const float* row, int w, const ev_lut& lut, int32_t* out)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 top = _mm256_set1_ps(float{RAW20_MAX});
    const __m256i top_index = _mm256_set1_epi32(RAW20_MAX);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m256 v = _mm256_loadu_ps(row + x);
        // Below 1 or not a number: index 0; at or past the top: the top.
        const __m256i inside = _mm256_castps_si256(_mm256_cmp_ps(v, one, _CMP_GE_OQ));
        const __m256i past = _mm256_castps_si256(_mm256_cmp_ps(v, top, _CMP_GE_OQ));
        __m256i index = _mm256_blendv_epi8(_mm256_cvttps_epi32(v), top_index, past);
        index = _mm256_and_si256(index, inside);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_i32gather_epi32(lut.raw2ev, index, 4));
    }
    ev_row_plain(row + x, w - x, lut, out + x);
}
#endif

void ev_row(const float* row, int w, const ev_lut& lut, int32_t* out)
{
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        ev_row_avx2(row, w, lut, out);
        return;
    }
#endif
    ev_row_plain(row, w, lut, out);
}

} // namespace

// Returns an EV, not a sample. The near point is one row away on side s and the far one two rows
// away on the other side, both in rows of the other exposure, so the 2 : 1 weights are those of
// linear interpolation: near 90000 and far 60000 give 80000. Columns are mirrored, rows are not:
// the caller must keep y + s and y − 2s inside the frame.
int32_t edge_interp(const float* const* plane, const int* squeezed, int w, int d, int x, int y,
                    int s, const ev_lut& lut)
{
    const edge_point near = edge_directions[d][1];
    const edge_point far = edge_directions[d][2];
    const int32_t n = sample_index(plane[squeezed[y + s * near.dy]][mirror_column(x + near.dx, w)]);
    const int32_t f = sample_index(plane[squeezed[y + s * far.dy]][mirror_column(x + far.dx, w)]);
    return (2 * lut_ev(lut, n) + lut_ev(lut, f)) / 3;
}

namespace {

// The other exposure's value at column c of row y along direction `dir`,
// from the EV of its three directions around it (dir and its neighbours).
int32_t edge_value(int32_t e, int32_t ep, int32_t em, const ev_lut& lut)
{
    return lut_raw(lut, static_cast<int64_t>((2 * e + ep + em) / 4));
}

int edge_colour(int y, int c)
{
    return (y % 2 == 0 && c % 2 == 0) ? 0 : (y % 2 == 1 && c % 2 == 1) ? 2 : 1;
}

// The other exposure's value at column c of row y (whose near rows lie on
// side `s`) along the direction chosen there, by its definition: every point
// looked up on its own, mirrored at the borders.
int32_t edge_value_at(const edge_planes& p, int w, int y, int s, int c, const uint8_t* dirs, const ev_lut& lut)
{
    const float* const* plane = p.rows[edge_colour(y, c)];
    const int dir = dirs[c];
    const int32_t e = edge_interp(plane, p.squeezed, w, dir, c, y, s, lut);
    const int32_t ep = edge_interp(plane, p.squeezed, w, std::min(dir + 1, 10), c, y, s, lut);
    const int32_t em = edge_interp(plane, p.squeezed, w, std::max(dir - 1, 0), c, y, s, lut);
    return edge_value(e, ep, em, lut);
}

// The near and far points of every direction: edge_row reads them in rows
// of EV that hold them for every column.
struct point_columns {
    int near_dx[EDGE_DIRECTIONS];
    int far_dx[EDGE_DIRECTIONS];
    bool rows_fixed = true;
};

point_columns make_point_columns()
{
    point_columns p{};
    for (int d = 0; d < EDGE_DIRECTIONS; d++) {
        p.near_dx[d] = edge_directions[d][1].dx;
        p.far_dx[d] = edge_directions[d][2].dx;
        p.rows_fixed = p.rows_fixed && edge_directions[d][1].dy == 1 && edge_directions[d][2].dy == -2;
    }
    return p;
}

const point_columns points = make_point_columns();

// The lane helpers are always inlined, so no vector crosses a call: the note
// on the calling convention of wide vectors does not apply (it is given for
// the instantiations in this file, so it is silenced to the end).
#pragma GCC diagnostic ignored "-Wpsabi"

// The inner columns of edge_row, several at a time from `c` (even) while
// they last before `end`; returns the first column left. `ev` holds the near
// rows of both column parities, then the far rows (w entries each).
template <typename V>
[[gnu::always_inline]] inline int edge_columns_lanes(const int32_t* ev, int w, const uint8_t* dirs, int c, int end,
                                                     const ev_lut& lut, int32_t* other)
{
    constexpr int lanes = static_cast<int>(sizeof(V) / sizeof(int32_t));
    for (; c + lanes <= end; c += lanes) {
        V near_at{}, far_at{}, dir{};
        for (int k = 0; k < lanes; k++) {
            near_at[k] = (k & 1) * w + c + k;
            far_at[k] = near_at[k] + 2 * w;
            dir[k] = dirs[c + k];
        }
        auto along = [&](V d) {
            V n{}, f{};
            for (int k = 0; k < lanes; k++) {
                n[k] = ev[near_at[k] + points.near_dx[d[k]]];
                f[k] = ev[far_at[k] + points.far_dx[d[k]]];
            }
            return (2 * n + f) / 3;
        };
        const V e = along(dir);
        const V ep = along(lanes_min(dir + 1, V{} + 10));
        const V em = along(lanes_max(dir - 1, V{}));
        const V sum = lanes_max(lanes_min((2 * e + ep + em) / 4, V{} + EV20_MAX), V{} + EV20_MIN);
        V raw{};
        for (int k = 0; k < lanes; k++)
            raw[k] = lut.ev2raw[sum[k]];
        raw = sum >= lut.white_ev ? lanes_max(raw, V{} + lut.white) : raw;
        std::memcpy(other + c, &raw, sizeof raw);
    }
    return c;
}

#if defined(__x86_64__)
// Signed 32-bit quotients by 3, truncated as in C: the high half of the
// product with 2^32 / 3 rounded up, plus one for a negative dividend.
__attribute__((target("avx2"))) inline __m256i third_avx2(__m256i x)
{
    const __m256i magic = _mm256_set1_epi32(0x55555556);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(x, magic), 32);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), magic);
    const __m256i high = _mm256_blend_epi32(even, odd, 0xAA);
    return _mm256_sub_epi32(high, _mm256_srai_epi32(x, 31));
}

// The EV along directions d at the columns whose near and far points (for
// the vertical direction) are read at near_at and far_at of `ev`.
__attribute__((target("avx2"))) inline __m256i along_avx2(const int32_t* ev, __m256i near_at, __m256i far_at,
                                                          __m256i d)
{
    const __m256i ndx = _mm256_i32gather_epi32(points.near_dx, d, 4);
    const __m256i fdx = _mm256_i32gather_epi32(points.far_dx, d, 4);
    const __m256i n = _mm256_i32gather_epi32(ev, _mm256_add_epi32(near_at, ndx), 4);
    const __m256i f = _mm256_i32gather_epi32(ev, _mm256_add_epi32(far_at, fdx), 4);
    return third_avx2(_mm256_add_epi32(_mm256_add_epi32(n, n), f));
}

// edge_columns_lanes eight columns at a time, every point read by a gather.
__attribute__((target("avx2"))) int edge_columns_avx2(const int32_t* ev, int w, const uint8_t* dirs, int c, int end,
                                                      const ev_lut& lut, int32_t* other)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i parity = _mm256_setr_epi32(0, w, 0, w, 0, w, 0, w);
    const __m256i far_rows = _mm256_set1_epi32(2 * w);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i last_dir = _mm256_set1_epi32(EDGE_DIRECTIONS - 1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i top = _mm256_set1_epi32(EV20_MAX);
    const __m256i bottom = _mm256_set1_epi32(EV20_MIN);
    const __m256i white_ev_less = _mm256_set1_epi32(lut.white_ev - 1);
    const __m256i white = _mm256_set1_epi32(lut.white);
    for (; c + 8 <= end; c += 8) {
        const __m256i dir = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dirs + c)));
        const __m256i near_at = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(c), lane), parity);
        const __m256i far_at = _mm256_add_epi32(near_at, far_rows);
        const __m256i e = along_avx2(ev, near_at, far_at, dir);
        const __m256i ep = along_avx2(ev, near_at, far_at, _mm256_min_epi32(_mm256_add_epi32(dir, one), last_dir));
        const __m256i em = along_avx2(ev, near_at, far_at, _mm256_max_epi32(_mm256_sub_epi32(dir, one), zero));
        __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(e, e), ep), em);
        // Quarter, truncated: a negative sum is raised by 3 first.
        sum = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_and_si256(_mm256_srai_epi32(sum, 31), three)), 2);
        sum = _mm256_max_epi32(_mm256_min_epi32(sum, top), bottom);
        __m256i raw = _mm256_i32gather_epi32(lut.ev2raw, sum, 4);
        const __m256i past = _mm256_cmpgt_epi32(sum, white_ev_less);
        raw = _mm256_blendv_epi8(raw, _mm256_max_epi32(raw, white), past);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(other + c), raw);
    }
    return c;
}
#endif

} // namespace

void edge_row_plain(const edge_planes& p, const hdr_frame& f, int y, const uint8_t* dirs, const ev_lut& lut)
{
    const int w = f.w;
    const int s = row_sign(f, y);
    const int32_t* in = f.raw20 + static_cast<size_t>(y) * w;
    int32_t* own = own_image(f, y) + static_cast<size_t>(y) * w;
    int32_t* other = other_image(f, y) + static_cast<size_t>(y) * w;
    for (int x = 2; x < w - 2; x += 2) {
        for (int c = x; c < x + 2; c++) {
            other[c] = edge_value_at(p, w, y, s, c, dirs, lut);
            own[c] = in[c];
        }
    }
}

size_t edge_row_scratch(int w)
{
    return 4 * static_cast<size_t>(std::max(w, 0));
}

// Every near point lies one row away (times the sign) and every far point two
// rows the other way, so each column parity has one colour, one near and one
// far row here: their EV is looked up once per row, in full rows. Inside
// columns 4 to w − 5 no point needs mirroring and every point is read from
// those rows; where a direction and its neighbour share a point, the value
// read twice is the same.
void edge_row(const edge_planes& p, const hdr_frame& f, int y, const uint8_t* dirs, const ev_lut& lut,
              int32_t* scratch)
{
    const int w = f.w;
    if (!points.rows_fixed || w < 9) {
        edge_row_plain(p, f, y, dirs, lut);
        return;
    }
    const int s = row_sign(f, y);
    const int32_t* in = f.raw20 + static_cast<size_t>(y) * w;
    int32_t* own = own_image(f, y) + static_cast<size_t>(y) * w;
    int32_t* other = other_image(f, y) + static_cast<size_t>(y) * w;
    int32_t* near_ev[2] = {scratch, scratch + w};
    int32_t* far_ev[2] = {scratch + 2 * static_cast<size_t>(w), scratch + 3 * static_cast<size_t>(w)};
    for (int parity = 0; parity < 2; parity++) {
        const float* const* plane = p.rows[edge_colour(y, parity)];
        ev_row(plane[p.squeezed[y + s]], w, lut, near_ev[parity]);
        ev_row(plane[p.squeezed[y - 2 * s]], w, lut, far_ev[parity]);
    }
    auto at_edge = [&](int c) { other[c] = edge_value_at(p, w, y, s, c, dirs, lut); };
    // Columns 2 to 3, then 4 to w − 5, then the last ones the pairs of
    // columns reach (w − 3, and w − 2 when w is odd).
    const int last = 2 + 2 * ((w - 3) / 2);
    at_edge(2);
    at_edge(3);
    int c = 4;
#if defined(__x86_64__)
    if (cpu_has_avx2())
        c = edge_columns_avx2(scratch, w, dirs, c, w - 4, lut, other);
#endif
    c = edge_columns_lanes<i32x4>(scratch, w, dirs, c, w - 4, lut, other);
    for (; c < w - 4; c++) {
        const int32_t* n = near_ev[c & 1] + c;
        const int32_t* r = far_ev[c & 1] + c;
        const int dir = dirs[c];
        const int up = std::min(dir + 1, 10);
        const int down = std::max(dir - 1, 0);
        const int32_t e = (2 * n[points.near_dx[dir]] + r[points.far_dx[dir]]) / 3;
        const int32_t ep = (2 * n[points.near_dx[up]] + r[points.far_dx[up]]) / 3;
        const int32_t em = (2 * n[points.near_dx[down]] + r[points.far_dx[down]]) / 3;
        other[c] = edge_value(e, ep, em, lut);
    }
    for (c = std::max(w - 4, 4); c < last; c++)
        at_edge(c);
    std::copy(in + 2, in + last, own + 2);
}

void direction_terms_plain(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* l3, int begin,
                           int end, uint32_t* sum)
{
    sum[begin] = 0;
    for (int c = begin; c < end; c++) {
        const int32_t term = std::abs(l0[c] - l1[c]) + std::abs(l1[c] - l2[c]) + std::abs(l2[c] - l3[c]);
        sum[c + 1] = sum[c] + static_cast<uint32_t>(term);
    }
}

namespace {

// The terms first, each on its own (the compiler runs them several at a
// time), then the running sum over them in place.
[[gnu::always_inline]] inline void direction_terms_split(const int32_t* l0, const int32_t* l1, const int32_t* l2,
                                                         const int32_t* l3, int begin, int end, uint32_t* sum)
{
    sum[begin] = 0;
    uint32_t* term = sum + 1;
    for (int c = begin; c < end; c++)
        term[c] = static_cast<uint32_t>(std::abs(l0[c] - l1[c]) + std::abs(l1[c] - l2[c]) + std::abs(l2[c] - l3[c]));
    for (int c = begin; c < end; c++)
        sum[c + 1] += sum[c];
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void direction_terms_avx2(const int32_t* l0, const int32_t* l1, const int32_t* l2,
                                                          const int32_t* l3, int begin, int end, uint32_t* sum)
{
    direction_terms_split(l0, l1, l2, l3, begin, end, sum);
}
#endif

} // namespace

void direction_terms(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* l3, int begin,
                     int end, uint32_t* sum)
{
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        direction_terms_avx2(l0, l1, l2, l3, begin, end, sum);
        return;
    }
#endif
    direction_terms_split(l0, l1, l2, l3, begin, end, sum);
}

namespace {

// The error of direction d at column x over the window's columns x − 5 to
// x + 5, with the penalty for leaving the vertical.
int32_t direction_penalty(int d)
{
    return (std::abs(d - vertical) * 32768) / 8;
}


// The window sum of the wrapped running sums, exact below 2^31.
template <typename V, typename U>
[[gnu::always_inline]] inline V window_lanes(const uint32_t* sum, int x)
{
    const U wrapped = load_lanes<U>(sum + x + 6) - load_lanes<U>(sum + x - 5);
    return load_lanes<V>(&wrapped);
}

template <typename V, typename U>
[[gnu::always_inline]] inline int best_directions_lanes(const uint32_t* prefix, size_t stride, int begin, int end,
                                                        uint8_t* best)
{
    constexpr int lanes = static_cast<int>(sizeof(V) / sizeof(int32_t));
    int x = begin;
    for (; x + lanes <= end; x += lanes) {
        V chosen = V{} + 0;
        V chosen_error = window_lanes<V, U>(prefix, x) + direction_penalty(0);
        for (int d = 1; d < EDGE_DIRECTIONS; d++) {
            const uint32_t* sum = prefix + static_cast<size_t>(d) * stride;
            const V error = window_lanes<V, U>(sum, x) + direction_penalty(d);
            const V better = error < chosen_error;
            chosen = better ? V{} + d : chosen;
            chosen_error = better ? error : chosen_error;
        }
        for (int i = 0; i < lanes; i++)
            best[x + i] = static_cast<uint8_t>(chosen[i]);
    }
    return x;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int best_directions_avx2(const uint32_t* prefix, size_t stride, int begin, int end,
                                                         uint8_t* best)
{
    return best_directions_lanes<i32x8, u32x8>(prefix, stride, begin, end, best);
}
#endif

} // namespace

void best_directions_plain(const uint32_t* prefix, size_t stride, int begin, int end, uint8_t* best)
{
    for (int x = begin; x < end; x++) {
        int chosen = 0;
        int64_t chosen_error = 0;
        for (int d = 0; d < EDGE_DIRECTIONS; d++) {
            const uint32_t* sum = prefix + static_cast<size_t>(d) * stride;
            // The window's sum is below 2^31, so the wrapped difference is exact.
            const int64_t error = static_cast<int32_t>(sum[x + 6] - sum[x - 5]) + int64_t{direction_penalty(d)};
            if (d == 0 || error < chosen_error) {
                chosen = d;
                chosen_error = error;
            }
        }
        best[x] = static_cast<uint8_t>(chosen);
    }
}

void best_directions(const uint32_t* prefix, size_t stride, int begin, int end, uint8_t* best)
{
    int x = begin;
#if defined(__x86_64__)
    if (cpu_has_avx2())
        x = best_directions_avx2(prefix, stride, begin, end, best);
#endif
    x = best_directions_lanes<i32x4, u32x4>(prefix, stride, x, end, best);
    best_directions_plain(prefix, stride, x, end, best);
}

bool interpolate_edge_directed(dual_iso_tables& tables, const hdr_frame& f, worker_pool* pool)
{
    const int w = f.w;
    const int h = f.h;
    const size_t count = static_cast<size_t>(w) * h;
    const int32_t b = f.black;

    std::vector<char> placed;
    const std::vector<int> squeezed = squeeze_rows(f, placed);
    // The mosaic's rows that no frame row lands on are read as zeros; AMaZE
    // writes every sample of the other planes that is read, and none reads
    // the padding.
    plane raw_data(tables.scratch, w, h, true, pool);
    plane red(tables.scratch, w, h, false, pool);
    plane green(tables.scratch, w, h, false, pool);
    plane blue(tables.scratch, w, h, false, pool);
    // Dark rows first: where the two halves meet, bright rows take the place.
    // Within one pass the rows land on rows of their own.
    for (int pass = 0; pass < 2; pass++) {
        run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
            for (int y = static_cast<int>(begin); y < end; y++) {
                if (!placed[y] || row_is_bright(f, y) != (pass == 1))
                    continue;
                const int32_t* in = f.raw20 + static_cast<size_t>(y) * w;
                float* out = raw_data.rows[squeezed[y]];
                for (int x = 0; x < w; x++)
                    out[x] = static_cast<float>(x % 2 == y % 2 ? in[x] : b + (in[x] - b) / 2);
            }
        });
    }

    if (!amaze_demosaic(raw_data.rows.data(), red.rows.data(), green.rows.data(), blue.rows.data(), 0, 0,
                        w, h, pool))
        return false;
    const float top = float{RAW20_MAX};
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            for (int x = 0; x < w; x++) {
                float& g = green.rows[y][x];
                g = std::clamp((g - b) * 2 + b, 0.0f, top);
                red.rows[y][x] = std::clamp(red.rows[y][x], 0.0f, top);
                blue.rows[y][x] = std::clamp(blue.rows[y][x], 0.0f, top);
            }
        }
    });
    msg_info("Edge-directed interpolation...\n");

    scratch_buffer<uint8_t> direction(tables.scratch, count);
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        std::fill(direction.data() + begin * w, direction.data() + end * w, uint8_t{vertical});
    });
    const std::shared_ptr<const fullres_curve> curve = get_fullres_curve(tables, b, pool);
    ev_tables_hold hold(tables, EV_SET_EDGE, b, f.white, pool);
    const ev_lut& lut = hold.lut;

    scratch_buffer<int32_t> gray_ev(tables.scratch, count);     // every sample written below
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++) {
            const int r = squeezed[y];
            for (int x = 0; x < w; x++) {
                const float v = 0.5f * green.rows[r][x] + 0.25f * red.rows[r][x] + 0.25f * blue.rows[r][x];
                gray_ev.data()[static_cast<size_t>(y) * w + x] = lut_ev(lut, static_cast<uint32_t>(sample_index(v)));
            }
        }
    });

    // The shares printed below are counted per band and added up.
    struct tally {
        int64_t semi_overexposed = 0;
        int64_t not_overexposed = 0;
        int64_t deep_shadow = 0;
        int64_t not_shadow = 0;
    };
    const int64_t searched_rows = std::max(h - 10, 0);
    std::vector<tally> tallies(static_cast<size_t>((searched_rows + band_rows - 1) / band_rows));
    // The error of direction d at column x sums, over the shifts j = −5 to 5,
    // the differences along the direction at column x + j: per row, one term
    // per column and direction, summed by prefix sums.
    std::atomic<bool> short_of_memory{false};
    const size_t stride = static_cast<size_t>(w) + 1;
    run_bands(pool, searched_rows, band_rows, [&](int64_t begin, int64_t end) {
        tally& t = tallies[static_cast<size_t>(begin / band_rows)];
        std::vector<uint8_t> searched;
        std::vector<uint8_t> best;
        std::vector<uint32_t> prefix;
        try {
            searched.resize(w);
            best.resize(w);
            prefix.resize(EDGE_DIRECTIONS * stride);
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            return;
        }
        for (int y = 5 + static_cast<int>(begin); y < 5 + end; y++) {
            const int s = row_sign(f, y);
            const bool bright = row_is_bright(f, y);
            const int32_t* row = f.raw20 + static_cast<size_t>(y) * w;
            int first = w;
            int last = -1;
            for (int x = 5; x < w - 5; x++) {
                const int32_t v = row[x];
                bool search;
                if (bright) {
                    search = static_cast<uint32_t>(v) >= static_cast<uint32_t>(f.white_darkened);
                    (search ? t.semi_overexposed : t.not_overexposed)++;
                } else {
                    search = !(curve->at(v) > 0.8);
                    (search ? t.deep_shadow : t.not_shadow)++;
                }
                searched[x] = search ? 1 : 0;
                if (search) {
                    first = std::min(first, x);
                    last = x;
                }
            }
            if (last < 0)
                continue;
            // Gray is one flat array: a point past a row's end reads the start of
            // the next row, which stays inside the frame for every searched pixel.
            // Only the columns that the searched pixels' windows cover are summed.
            const int32_t* line = gray_ev.data() + static_cast<ptrdiff_t>(y) * w;
            for (int d = 0; d < EDGE_DIRECTIONS; d++) {
                ptrdiff_t at[4];
                for (int p = 0; p < 4; p++)
                    at[p] = static_cast<ptrdiff_t>(s * edge_directions[d][p].dy) * w + edge_directions[d][p].dx;
                direction_terms(line + at[0], line + at[1], line + at[2], line + at[3], first - 5, last + 6,
                                prefix.data() + static_cast<size_t>(d) * stride);
            }
            best_directions(prefix.data(), stride, first, last + 1, best.data());
            uint8_t* out = direction.data() + static_cast<size_t>(y) * w;
            for (int x = first; x <= last; x++)
                if (searched[x])
                    out[x] = best[x];
        }
    });
    if (short_of_memory)
        throw std::bad_alloc();
    tally all;
    for (const tally& t : tallies) {
        all.semi_overexposed += t.semi_overexposed;
        all.not_overexposed += t.not_overexposed;
        all.deep_shadow += t.deep_shadow;
        all.not_shadow += t.not_shadow;
    }
    msg_info("Semi-overexposed: %.02f%%\n",
             all.semi_overexposed * 100.0 / static_cast<double>(all.semi_overexposed + all.not_overexposed));
    msg_info("Deep shadows    : %.02f%%\n",
             all.deep_shadow * 100.0 / static_cast<double>(all.deep_shadow + all.not_shadow));

    const edge_planes planes{{red.rows.data(), green.rows.data(), blue.rows.data()}, squeezed.data(), w};
    std::atomic<bool> short_of_rows{false};
    run_bands(pool, std::max(h - 4, 0), band_rows, [&](int64_t begin, int64_t end) {
        std::vector<int32_t> scratch;
        try {
            scratch.resize(edge_row_scratch(w));
        } catch (const std::bad_alloc&) {
            short_of_rows = true;
            return;
        }
        for (int64_t y = begin; y < end; y++) {
            const int row = 2 + static_cast<int>(y);
            edge_row(planes, f, row, direction.data() + static_cast<size_t>(row) * w, lut, scratch.data());
        }
    });
    if (short_of_rows)
        throw std::bad_alloc();
    return true;
}

// Fills each missing exposure from same-colour samples of the other one, averaged in EV. Red and
// blue sites take the mean of two, the samples two rows above and below; green sites take the mean
// of three, one sample two rows away and two diagonal ones in the adjacent row.
void interpolate_mean23(dual_iso_tables& tables, const hdr_frame& f, worker_pool* pool)
{
    msg_info("Interpolation   : mean23\n");
    const int w = f.w;
    const int h = f.h;
    ev_tables_hold hold(tables, EV_SET_MEAN23, f.black, f.white, pool);
    const ev_lut& lut = hold.lut;
    // The limit belongs to the rows being read, not to row y: a bright row reads dark-exposure
    // neighbours, which clip at white, and a dark row reads bright ones, which clip at
    // white_darkened.
    const int32_t clip_bright_row = lut_ev(lut, f.white);
    const int32_t clip_dark_row = lut_ev(lut, f.white_darkened);

    auto interpolate_row = [&](int y) {
        const int s = row_sign(f, y);
        const int32_t clip = row_is_bright(f, y) ? clip_bright_row : clip_dark_row;
        const int32_t* in = f.raw20 + static_cast<size_t>(y) * w;
        const int32_t* up2 = in - 2 * w;
        const int32_t* down2 = in + 2 * w;
        // The adjacent row of the other exposure lies on side s; the sample two rows away is taken
        // from the opposite side, so the pixel is enclosed.
        const int32_t* far = s < 0 ? down2 : up2;
        const int32_t* near = s < 0 ? in - w : in + w;
        int32_t* own = own_image(f, y) + static_cast<size_t>(y) * w;
        int32_t* other = other_image(f, y) + static_cast<size_t>(y) * w;

        auto mean2 = [&](int c) {
            const int32_t a = lut_ev(lut, up2[c]);
            const int32_t a2 = lut_ev(lut, down2[c]);
            // One clipped neighbour makes the result clipped, since averaging it would give a
            // plausible but too dark value.
            return a < clip && a2 < clip ? (a + a2) / 2 : clip;
        };
        auto mean3 = [&](int c) {
            const int32_t o = lut_ev(lut, far[c]);
            const int32_t t = lut_ev(lut, near[c - 1]);
            const int32_t u = lut_ev(lut, near[c + 1]);
            const int32_t m = (t + u + o) / 3;
            // A clipped input lifts the mean to the limit but does not lower it: with clip 300000,
            // inputs 300000, 240000 and 240000 average 260000 and give 300000.
            return (o >= clip || t >= clip || u >= clip) && m < clip ? clip : m;
        };
        for (int x = 2; x < w - 3; x += 2) {
            const int32_t first = y % 2 == 0 ? mean2(x) : mean3(x);
            const int32_t second = y % 2 == 0 ? mean3(x + 1) : mean2(x + 1);
            // The braces select the integer overload of lut_raw; a plain int32_t would convert
            // equally well to int64_t and double and be ambiguous.
            other[x] = lut_raw(lut, int64_t{first});
            other[x + 1] = lut_raw(lut, int64_t{second});
            own[x] = in[x];
            own[x + 1] = in[x + 1];
        }
    };
    run_bands(pool, std::max(h - 4, 0), band_rows, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; y++)
            interpolate_row(2 + static_cast<int>(y));
    });
}

// Rows two apart have the same Bayer colours but opposite exposures, so a plain copy from two rows
// away stands in for the other exposure. It overwrites what the interpolators wrote in these rows
// and columns, so it must come after them.
void fill_borders(const hdr_frame& f)
{
    const int w = f.w;
    const int h = f.h;
    auto copy_row = [&](int y, int from) {
        const int32_t* in = f.raw20 + static_cast<size_t>(y) * w;
        const int32_t* src = f.raw20 + static_cast<size_t>(from) * w;
        std::copy(in, in + w, own_image(f, y) + static_cast<size_t>(y) * w);
        std::copy(src, src + w, other_image(f, y) + static_cast<size_t>(y) * w);
    };
    for (int y = 0; y < 3 && y + 2 < h; y++)
        copy_row(y, y + 2);
    // Starting no earlier than row 2 keeps y − 2 inside the frame when h is below 6.
    for (int y = std::max(h - 4, 2); y < h; y++)
        copy_row(y, y - 2);
    // Three columns on the right against two on the left, because the mean23 loop works in pairs
    // from column 2 and stops before w − 3 can start one.
    const int columns[5] = {0, 1, w - 3, w - 2, w - 1};
    for (int y = 2; y < h; y++) {
        const size_t row = static_cast<size_t>(y) * w;
        int32_t* own = own_image(f, y) + row;
        int32_t* other = other_image(f, y) + row;
        for (int x : columns) {
            // In a very narrow frame some of the listed columns fall outside it.
            if (x < 0 || x >= w)
                continue;
            own[x] = f.raw20[row + x];
            other[x] = f.raw20[row - 2 * w + x];
        }
    }
}
