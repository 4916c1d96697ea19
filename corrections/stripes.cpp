// The factors come from dithered log-ratio histograms: bin k of a column
// position stands for a ratio of 2^((k − 32768) / 32768) between the reference
// column and that column (corrections/ratio_bins.h), and the median bin
// becomes the factor.
#include "corrections/stripes.h"

#include "base/sys_lock.h"
#include "corrections/ratio_bins.h"
#include "corrections/twister.h"
#include "base/vector_lanes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr int bins = 65536;
constexpr int32_t unity = 65536;
constexpr int64_t band_rows = 32;

// The dither comes from a generator of the computation's own, seeded the same
// for every record: the factors of a frame do not depend on what else the
// process draws random numbers for, and no lock is shared with other threads.
constexpr uint32_t dither_seed = 1;

struct histograms {
    std::unique_ptr<int32_t[]> counts; // 8 × bins
    int32_t samples[8] = {};
};

// Each column is compared with the reference column of its parity in its
// own group (c0, c1) and in the next (c8, c9), weighted by distance.
constexpr struct {
    int j, ref, times;
} pairs[] = {
    {2, 0, 3}, {2, 8, 1}, {3, 1, 3}, {3, 9, 1}, {4, 0, 2}, {4, 8, 2},
    {5, 1, 2}, {5, 9, 2}, {6, 0, 1}, {6, 8, 3}, {7, 1, 1}, {7, 9, 3},
};

// Calls take(j, r, v) for every pair of reference and column sample of the
// rows y0 to y1 − 1, in the order of the histogram.
template <typename Take>
void visit_ratios(const frame_view& frame, int64_t black, int64_t y0, int64_t y1, Take take)
{
    const int w = frame.width;
    for (int64_t y = y0; y < y1; y++) {
        const uint16_t* row = frame_row(frame, static_cast<int32_t>(y));
        for (int x = 0; x < w - 10; x += 8) {
            int64_t c[10];
            for (int n = 0; n < 10; n++)
                c[n] = int64_t{row[x + n]} - black;
            for (const auto& p : pairs)
                for (int t = 0; t < p.times; t++)
                    take(p.j, c[p.ref], c[p.j]);
        }
    }
}

// Whether a pair counts: both samples at least 32 above black and at most
// the white limit. Only a pair that counts draws dither, two numbers.
bool counts_pair(int64_t r, int64_t v, double white_limit)
{
    return std::min(r, v) >= 32 && std::max(r, v) <= white_limit;
}

double dither(twister& random)
{
    return static_cast<double>(random() % 1024) / 1024.0;
}

int bin_of(const ratio_bin_table& table, twister& random, int64_t r, int64_t v)
{
    const double rd = static_cast<double>(r) + dither(random) - 0.5;
    const double vd = static_cast<double>(v) + dither(random) - 0.5;
    return ratio_bin(table, static_cast<float>(rd / vd));
}

// How many bands have their generator state: the piece that advances the
// generator hands the states over in band order, and a band's piece waits
// for its own.
struct states_handed {
    std::mutex lock;
    std::condition_variable wake;
    size_t count = 0;

    void hand_next()
    {
        {
            sys_lock_guard hold(lock);
            count++;
        }
        wake.notify_all();
    }
    void wait_for(size_t band)
    {
        sys_lock_guard hold(lock);
        hold.wait(wake, [&] { return count > band; });
    }
};

void collect_in_order(const frame_view& frame, int64_t black, double white_limit, histograms& hist)
{
    const ratio_bin_table& table = ratio_bins();
    twister random{dither_seed};
    visit_ratios(frame, black, 0, frame.height, [&](int j, int64_t r, int64_t v) {
        if (!counts_pair(r, v, white_limit))
            return;
        hist.counts[static_cast<size_t>(j) * bins + bin_of(table, random, r, v)]++;
        hist.samples[j]++;
    });
}

// The same histograms from bands of rows on the workers. A first pass counts
// the pairs of every band; the generator is then advanced band by band, so
// that each band starts from the state the single pass would have there
// (while the bands already handed their state bin), and each band writes its
// bins into its own stretch of one list per column position. The lists are
// counted into the histograms per position. False when the memory cannot be
// had.
bool collect_in_bands(const frame_view& frame, int64_t black, double white_limit, histograms& hist,
                      worker_pool* pool)
{
    const ratio_bin_table& table = ratio_bins();
    const int64_t h = frame.height;
    const size_t band_count = static_cast<size_t>((h + band_rows - 1) / band_rows);
    std::vector<std::array<int64_t, 8>> start;   // per band: its first entry in each list
    std::vector<twister> random;
    std::vector<uint16_t> lists[8];
    try {
        start.assign(band_count, {});
        random.reserve(band_count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    run_bands(pool, h, band_rows, [&](int64_t begin, int64_t end) {
        std::array<int64_t, 8>& n = start[static_cast<size_t>(begin / band_rows)];
        visit_ratios(frame, black, begin, end, [&](int j, int64_t r, int64_t v) {
            n[j] += counts_pair(r, v, white_limit) ? 1 : 0;
        });
    });
    std::vector<int64_t> draws;  // per band: the numbers its pairs draw
    states_handed handed;
    try {
        int64_t total[8] = {};
        draws.assign(band_count, 0);
        for (size_t b = 0; b < band_count; b++) {
            std::array<int64_t, 8>& n = start[b];
            for (int j = 0; j < 8; j++) {
                draws[b] += 2 * n[j];
                const int64_t at = total[j];
                total[j] += n[j];
                n[j] = at;
            }
        }
        for (int j = 0; j < 8; j++)
            lists[j].resize(static_cast<size_t>(total[j]));
        random.resize(band_count);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // The first piece advances the generator band by band and hands each
    // band its state as soon as it has it; the other pieces bin their band's
    // pairs, each from the state the single pass would have there, while the
    // generator moves on. The first piece is the first one taken, and it never
    // waits, so the pieces waiting for it always get their states.
    run_bands(pool, static_cast<int64_t>(band_count) + 1, 1, [&](int64_t piece, int64_t) {
        if (piece == 0) {
            twister generator{dither_seed};
            for (size_t b = 0; b < band_count; b++) {
                random[b] = generator;
                handed.hand_next();
                generator.discard(static_cast<unsigned long long>(draws[b]));
            }
            return;
        }
        const size_t band = static_cast<size_t>(piece - 1);
        handed.wait_for(band);
        const int64_t begin = static_cast<int64_t>(band) * band_rows;
        std::array<int64_t, 8> at = start[band];
        twister& own = random[band];
        visit_ratios(frame, black, begin, std::min(h, begin + band_rows), [&](int j, int64_t r, int64_t v) {
            if (counts_pair(r, v, white_limit))
                lists[j][static_cast<size_t>(at[j]++)] = static_cast<uint16_t>(bin_of(table, own, r, v));
        });
    });
    run_bands(pool, 8, 1, [&](int64_t begin, int64_t) {
        const int j = static_cast<int>(begin);
        int32_t* bin = hist.counts.get() + static_cast<size_t>(j) * bins;
        for (uint16_t k : lists[j])
            bin[k]++;
        hist.samples[j] = static_cast<int32_t>(lists[j].size());
    });
    return true;
}

} // namespace

namespace {

// With `bands` the pairs are binned into lists per column position before
// they are counted, which keeps each count in the processor's cache; without
// them (or without memory for the lists) they are counted as they come.
void compute_factors(const frame_view& frame, int32_t raw_frame_size, stripe_record* record, worker_pool* pool,
                     bool bands)
{
    histograms hist;
    hist.counts.reset(new (std::nothrow) int32_t[8 * bins]());
    if (!hist.counts)
        return;
    const double white_limit = frame.white_level / 1.5;
    // 64-bit, so that no black level a damaged recording states overflows.
    const int64_t black = frame.black_level;
    if (!bands || !collect_in_bands(frame, black, white_limit, hist, pool))
        collect_in_order(frame, black, white_limit, hist);

    // A position without a single ratio keeps factor 0 even when the minimum
    // count is 0: its median would otherwise read as bin 0, half the gain.
    const int32_t minimum = raw_frame_size / 128;
    for (int j = 0; j < 8; j++) {
        const int32_t counted = hist.samples[j];
        if (counted == 0 || counted < minimum)
            continue;
        const int32_t* bin = hist.counts.get() + static_cast<size_t>(j) * bins;
        int64_t sum = 0;
        for (int k = 0; k < bins; k++) {
            sum += bin[k];
            if (sum >= counted / 2) {
                record->factors[j] =
                    static_cast<int32_t>(std::exp2((k - 32768) / 32768.0) * unity);
                break;
            }
        }
    }

    record->factors[0] = unity;
    record->factors[1] = unity;
    record->needs_correction = false;
    // A position without a measured gain (factor 0) is never changed, so it
    // cannot call for a correction either.
    for (int j = 2; j < 8; j++) {
        if (record->factors[j] == 0)
            continue;
        const double f = record->factors[j] / static_cast<double>(unity);
        if (f < 0.998 || f > 1.002)
            record->needs_correction = true;
    }
}

} // namespace

void compute_stripe_factors(const frame_view& frame, int32_t raw_frame_size,
                            stripe_record* record, worker_pool* pool)
{
    compute_factors(frame, raw_frame_size, record, pool, true);
}

void compute_stripe_factors_in_order(const frame_view& frame, int32_t raw_frame_size, stripe_record* record)
{
    compute_factors(frame, raw_frame_size, record, nullptr, false);
}

namespace {

// The gains in integers, for a black level of 0 to 65535 and factors of 0 or
// more. A sample's distance d from black is below 2^16 and a factor below
// 2^31, so d × f / 65536 + black is exact in a double, and truncating it
// after the clamp to [0, top] (an integer) is clamping
//     black + floor(d × f / 65536) = black + d × fh + floor(d × fl / 65536)
// with f = fh × 65536 + fl, every term of which fits 32 bits.
//
// Eight samples at a time, one group of column positions, in 32-bit lanes
// (with AVX2 where the processor has it, chosen at run time). The lane
// helpers are always inlined, so no vector crosses a call and the calling
// convention for wide vectors never applies (the compiler's note on it comes
// at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

struct integer_gains {
    uint32_t high[8];
    uint32_t low[8];
    uint32_t on[8];  // all ones where the factor is not 0
    uint32_t black;
    uint32_t top;
};

[[gnu::always_inline]] inline void gains_of_rows(const frame_view& frame, int64_t begin, int64_t end,
                                                 const integer_gains& g)
{
    u32x8 high, low, on;
    std::memcpy(&high, g.high, sizeof high);
    std::memcpy(&low, g.low, sizeof low);
    std::memcpy(&on, g.on, sizeof on);
    const u32x8 none{};
    const u32x8 black = none + g.black;
    const u32x8 top = none + g.top;
    const u32x8 kept_up_to = none + (g.black + 64);
    for (int64_t y = begin; y < end; y++) {
        uint16_t* row = frame_row(frame, static_cast<int32_t>(y));
        for (int32_t x = 0; x < frame.width; x += 8) {
            u16x8 read;
            std::memcpy(&read, row + x, sizeof read);
            const u32x8 s = __builtin_convertvector(read, u32x8);
            const u32x8 d = s - black;
            const u32x8 v = black + d * high + ((d * low) >> 16);
            const u32x8 limited = v < top ? v : top;
            const u32x8 take = static_cast<u32x8>(s > kept_up_to) & on;
            const u16x8 written = __builtin_convertvector((limited & take) | (s & ~take), u16x8);
            std::memcpy(row + x, &written, sizeof written);
        }
    }
}

void gains_portable(const frame_view& frame, int64_t begin, int64_t end, const integer_gains& g)
{
    gains_of_rows(frame, begin, end, g);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void gains_avx2(const frame_view& frame, int64_t begin, int64_t end,
                                                const integer_gains& g)
{
    gains_of_rows(frame, begin, end, g);
}

#endif

void apply_in_integers(const frame_view& frame, const int32_t* factors, uint32_t black, uint32_t top,
                       int64_t begin, int64_t end)
{
    integer_gains g{};
    for (int k = 0; k < 8; k++) {
        g.high[k] = static_cast<uint32_t>(factors[k]) >> 16;
        g.low[k] = static_cast<uint32_t>(factors[k]) & 0xFFFF;
        g.on[k] = factors[k] != 0 ? 0xFFFFFFFFu : 0;
    }
    g.black = black;
    g.top = top;
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        gains_avx2(frame, begin, end, g);
        return;
    }
#endif
    gains_portable(frame, begin, end, g);
}

} // namespace

void apply_stripe_factors_to_rows(const frame_view& frame, const stripe_record* record, int64_t begin, int64_t end)
{
    if (!record || !record->needs_correction || frame.width % 8 != 0)
        return;
    begin = std::max<int64_t>(begin, 0);
    end = std::min<int64_t>(end, frame.height);
    const int64_t black = frame.black_level;
    const double white = frame.white_level;
    // The white level bounds the result; the sample range bounds it too, for
    // levels that a damaged recording may state.
    const double top = std::clamp(white, 0.0, 65535.0);
    if (black >= 0 && black <= 65535 &&
        std::all_of(record->factors, record->factors + 8, [](int32_t f) { return f >= 0; })) {
        apply_in_integers(frame, record->factors, static_cast<uint32_t>(black), static_cast<uint32_t>(top), begin,
                          end);
        return;
    }
    for (int64_t y = begin; y < end; y++) {
        uint16_t* row = frame_row(frame, static_cast<int32_t>(y));
        for (int32_t x = 0; x < frame.width; x++) {
            const int32_t f = record->factors[x % 8];
            const int64_t s = row[x];
            if (f == 0 || s <= black + 64)
                continue;
            const double v = static_cast<double>(s - black) * f / unity + static_cast<double>(black);
            row[x] = static_cast<uint16_t>(std::clamp(v, 0.0, top));
        }
    }
}

void apply_stripe_factors(const frame_view& frame, const stripe_record* record, worker_pool* pool)
{
    if (!record || !record->needs_correction || frame.width % 8 != 0)
        return;
    run_bands(pool, frame.height, band_rows,
              [&](int64_t begin, int64_t end) { apply_stripe_factors_to_rows(frame, record, begin, end); });
}

namespace {

// Takes the list lock. While another rendering measures the gains, one that
// needs them helps with band work (the measurement's, most likely) instead
// of blocking: renderings ahead on the workers would otherwise hold every
// worker the measurement could use.
void lock_records(stripe_records& list, worker_pool* pool)
{
    while (!sys_try_lock(list.lock))
        if (!pool || !worker_pool_help(*pool))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
}

} // namespace

stripe_record* find_stripe_record(stripe_records& list, const char* key, worker_pool* pool)
{
    lock_records(list, pool);
    sys_lock_guard hold(list.lock, std::adopt_lock);
    for (const auto& r : list.records)
        if (r->key == key)
            return r.get();
    return nullptr;
}

stripe_record* get_stripe_record(stripe_records& list, const char* key, const frame_view& frame,
                                 int32_t raw_frame_size, worker_pool* pool)
{
    lock_records(list, pool);
    sys_lock_guard hold(list.lock, std::adopt_lock);
    for (const auto& r : list.records)
        if (r->key == key)
            return r.get();

    try {
        auto record = std::make_unique<stripe_record>();
        record->key = key;
        compute_stripe_factors(frame, raw_frame_size, record.get(), pool);
        list.records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    return list.records.back().get();
}
