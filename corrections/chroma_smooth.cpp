// All reads come from a copy of the frame taken before smoothing and all
// writes go to the frame, so the result does not depend on the visiting order.
// The 16-bit and 32-bit forms share one cell loop; they differ only in how a
// sample becomes an EV index and back.
#include "corrections/chroma_smooth.h"

#include "container/messages.h"
#include "corrections/raw2ev.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr int32_t green_floor = 65536;  // greens two stops above black
constexpr int32_t result_floor = 32768; // results more than one stop above black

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
// keeps an odd width inside the row. ev(sample) gives the EV index, `usable`
// tells whether a centre cell may be rewritten, `store`(ev) the new sample.
template <typename Hood, typename Sample, typename Ev, typename Usable, typename Store>
void smooth_cells(int w, int h, const Sample* in, Sample* out, Ev ev, Usable usable,
                  Store store)
{
    const ptrdiff_t stride = w;
    for (int i = 4; i < h - 5; i += 2) {
        for (int j = 4; j + 5 < w; j += 2) {
            const Sample* c = in + i * stride + j;
            const int32_t g = (ev(c[1]) + ev(c[stride])) / 2;
            if (g < green_floor || !usable(c, stride))
                continue;
            int32_t d1[Hood::count];
            int32_t d2[Hood::count];
            for (int n = 0; n < Hood::count; n++) {
                const Sample* q = c + 2 * (Hood::di[n] * stride + Hood::dj[n]);
                const int32_t gq = (ev(q[1]) + ev(q[stride])) / 2;
                d1[n] = ev(q[0]) - gq;
                d2[n] = ev(q[stride + 1]) - gq;
            }
            const int32_t c1 = g + Hood::median(d1);
            const int32_t c2 = g + Hood::median(d2);
            if (c1 > result_floor && c2 > result_floor) {
                Sample* o = out + i * stride + j;
                o[0] = store(std::min(c1, EV_INDEX_MAX));
                o[stride + 1] = store(std::min(c2, EV_INDEX_MAX));
            }
        }
    }
}

template <typename Hood>
void smooth16(int w, int h, const uint16_t* in, uint16_t* out, const int32_t* raw2ev,
              const int32_t* ev2raw, int32_t black)
{
    // A sample beyond the table (after the dual-ISO preview the frame reaches
    // 65532) reads the table's last entry; rewriting such a cell would pull it
    // down to black + 16383, so it keeps its samples.
    const int32_t top = black + 16383;
    auto usable = [top](const uint16_t* c, ptrdiff_t stride) {
        return c[0] <= top && c[1] <= top && c[stride] <= top && c[stride + 1] <= top;
    };
    smooth_cells<Hood>(
        w, h, in, out, [raw2ev](uint16_t s) { return ev_of(raw2ev, s); }, usable,
        [ev2raw, black](int32_t e) { return ev_to_raw(ev2raw, e, black); });
}

template <typename Hood>
void smooth32(int w, int h, const int32_t* in, int32_t* out, const int32_t* raw2ev,
              size_t entries, const int32_t* ev2raw)
{
    const int32_t last = static_cast<int32_t>(std::min<size_t>(entries, INT32_MAX) - 1);
    smooth_cells<Hood>(
        w, h, in, out, [raw2ev, last](int32_t s) { return raw2ev[std::clamp(s, 0, last)]; },
        [](const int32_t*, ptrdiff_t) { return true; },
        [ev2raw](int32_t e) { return ev2raw[e]; });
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

int32_t median25(int32_t* a)
{
    std::nth_element(a, a + 12, a + 25);
    return a[12];
}

void chroma_smooth_2x2(int w, int h, const uint16_t* in, uint16_t* out,
                       const int32_t* raw2ev, const int32_t* ev2raw, int32_t black)
{
    smooth16<neighbourhood<0>>(w, h, in, out, raw2ev, ev2raw, black);
}

void chroma_smooth_3x3(int w, int h, const uint16_t* in, uint16_t* out,
                       const int32_t* raw2ev, const int32_t* ev2raw, int32_t black)
{
    smooth16<neighbourhood<1>>(w, h, in, out, raw2ev, ev2raw, black);
}

void chroma_smooth_5x5(int w, int h, const uint16_t* in, uint16_t* out,
                       const int32_t* raw2ev, const int32_t* ev2raw, int32_t black)
{
    smooth16<neighbourhood<2>>(w, h, in, out, raw2ev, ev2raw, black);
}

void chroma_smooth_frame(const frame_headers* headers, uint16_t* samples, int method)
{
    const int32_t black = headers->rawi.raw_info.black_level;
    const int32_t* raw2ev = get_raw2ev(black);
    if (!raw2ev)
        return;
    const int32_t* ev2raw = get_ev2raw();
    const int w = headers->rawi.x_res;
    const int h = headers->rawi.y_res;
    const size_t count = static_cast<size_t>(w) * h;

    std::unique_ptr<uint16_t[]> copy(new (std::nothrow) uint16_t[count ? count : 1]);
    if (!copy)
        return;
    std::copy(samples, samples + count, copy.get());

    switch (method) {
    case 2: chroma_smooth_2x2(w, h, copy.get(), samples, raw2ev, ev2raw, black); break;
    case 3: chroma_smooth_3x3(w, h, copy.get(), samples, raw2ev, ev2raw, black); break;
    case 5: chroma_smooth_5x5(w, h, copy.get(), samples, raw2ev, ev2raw, black); break;
    default: msg_error("Unsupported chroma smooth method\n"); break;
    }
}

void chroma_smooth_32(int w, int h, const int32_t* in, int32_t* out, int method,
                      const int32_t* raw2ev, size_t raw2ev_entries, const int32_t* ev2raw)
{
    if (raw2ev_entries == 0)
        return;
    switch (method) {
    case 2: smooth32<neighbourhood<0>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw); break;
    case 3: smooth32<neighbourhood<1>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw); break;
    case 5: smooth32<neighbourhood<2>>(w, h, in, out, raw2ev, raw2ev_entries, ev2raw); break;
    default: msg_error("Unsupported chroma smooth method\n"); break;
    }
}
