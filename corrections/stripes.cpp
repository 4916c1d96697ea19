// The factors come from dithered log-ratio histograms: bin k of a column
// position stands for a ratio of 2^((k − 32768) / 32768) between the reference
// column and that column, and the median bin becomes the factor.
#include "corrections/stripes.h"

#include "base/sys_lock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <random>

namespace {

constexpr int bins = 65536;
constexpr int32_t unity = 65536;

// The dither comes from a generator of the computation's own, seeded the same
// for every record: the factors of a frame do not depend on what else the
// process draws random numbers for, and no lock is shared with other threads.
struct histograms {
    std::unique_ptr<int32_t[]> counts; // 8 × bins
    int32_t samples[8] = {};
    double white_limit;
    std::mt19937 random{1};
};

double dither(histograms& hist)
{
    return static_cast<double>(hist.random() % 1024) / 1024.0;
}

void collect(histograms& hist, int j, int64_t r, int64_t v)
{
    if (std::min(r, v) < 32 || std::max(r, v) > hist.white_limit)
        return;
    const double rd = static_cast<double>(r) + dither(hist) - 0.5;
    const double vd = static_cast<double>(v) + dither(hist) - 0.5;
    const float ratio = static_cast<float>(rd / vd);
    const double bin = std::trunc(std::log2(static_cast<double>(ratio)) * 65536 * 0.5 + 32768);
    const int k = bin < 1 ? 0 : bin > bins - 1 ? bins - 1 : static_cast<int>(bin);
    hist.counts[static_cast<size_t>(j) * bins + k]++;
    hist.samples[j]++;
}

} // namespace

void compute_stripe_factors(const frame_view& frame, int32_t raw_frame_size,
                            stripe_record* record)
{
    histograms hist;
    hist.counts.reset(new (std::nothrow) int32_t[8 * bins]());
    if (!hist.counts)
        return;
    hist.white_limit = frame.white_level / 1.5;

    const int w = frame.width;
    const int h = frame.height;
    // 64-bit, so that no black level a damaged recording states overflows.
    const int64_t black = frame.black_level;
    // Each column is compared with the reference column of its parity in its
    // own group (c0, c1) and in the next (c8, c9), weighted by distance.
    static constexpr struct {
        int j, ref, times;
    } pairs[] = {
        {2, 0, 3}, {2, 8, 1}, {3, 1, 3}, {3, 9, 1}, {4, 0, 2}, {4, 8, 2},
        {5, 1, 2}, {5, 9, 2}, {6, 0, 1}, {6, 8, 3}, {7, 1, 1}, {7, 9, 3},
    };
    for (int y = 0; y < h; y++) {
        const uint16_t* row = frame_row(frame, y);
        for (int x = 0; x < w - 10; x += 8) {
            int64_t c[10];
            for (int n = 0; n < 10; n++)
                c[n] = int64_t{row[x + n]} - black;
            for (const auto& p : pairs)
                for (int t = 0; t < p.times; t++)
                    collect(hist, p.j, c[p.ref], c[p.j]);
        }
    }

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

void apply_stripe_factors(const frame_view& frame, const stripe_record* record)
{
    if (!record || !record->needs_correction || frame.width % 8 != 0)
        return;
    const int64_t black = frame.black_level;
    const double white = frame.white_level;
    // The white level bounds the result; the sample range bounds it too, for
    // levels that a damaged recording may state.
    const double top = std::clamp(white, 0.0, 65535.0);
    for (int32_t y = 0; y < frame.height; y++) {
        uint16_t* row = frame_row(frame, y);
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

stripe_record* get_stripe_record(stripe_records& list, const char* container_path,
                                 const frame_view& frame, int32_t raw_frame_size)
{
    sys_lock_guard hold(list.lock);
    for (const auto& r : list.records)
        if (r->path == container_path)
            return r.get();

    try {
        auto record = std::make_unique<stripe_record>();
        record->path = container_path;
        compute_stripe_factors(frame, raw_frame_size, record.get());
        list.records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    return list.records.back().get();
}
