// The segments go out as pieces of one run over the pool, taken in order:
// piece k prepares segment k, then finishes whatever segments are prepared
// next in line, unless another piece is at it, which then goes on with
// segment k too. Nothing ever waits for another piece. The band of segment
// k − 1 runs in piece k when segment k is finished by then (so always on a
// caller alone, right after the finish, while the rows are in the cache);
// the bands left over run at the end, once every segment is finished.
#include "corrections/row_steps.h"

#include "base/sys_lock.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct segment_chain {
    std::mutex lock;
    std::unique_ptr<uint8_t[]> prepared;          // per segment, under the lock
    std::unique_ptr<std::atomic<bool>[]> banded;  // per band: taken by a piece
    int64_t finished = 0;                         // segments 0 to finished − 1, under the lock
    bool finishing = false;                       // a piece is finishing segments
};

} // namespace

void run_row_segments(worker_pool* pool, int64_t count, const std::function<int64_t(int64_t)>& bounds,
                      const row_steps& source, const std::function<void(int64_t)>& after_finish,
                      const std::function<void(int64_t)>& band)
{
    if (count <= 0)
        return;
    if (source.start)
        source.start(count);
    segment_chain chain;
    chain.prepared.reset(new (std::nothrow) uint8_t[static_cast<size_t>(count)]());
    chain.banded.reset(new (std::nothrow) std::atomic<bool>[static_cast<size_t>(count)]());
    if (!chain.prepared || !chain.banded) {
        // Without the marks, everything runs on the caller, in order.
        for (int64_t k = 0; k < count; k++) {
            if (source.prepare)
                source.prepare(k, bounds(k), bounds(k + 1));
            if (source.finish)
                source.finish(k, bounds(k), bounds(k + 1));
            if (after_finish)
                after_finish(k);
            if (k > 0 && band)
                band(k - 1);
        }
        if (band)
            band(count - 1);
        return;
    }

    // Finishes the segments that are prepared next in line, unless a piece
    // is already at it (which then sees every segment marked meanwhile).
    // Returns how many segments are finished.
    auto finish_in_line = [&]() -> int64_t {
        {
            sys_lock_guard hold(chain.lock);
            if (chain.finishing)
                return chain.finished;
            chain.finishing = true;
        }
        for (;;) {
            int64_t k;
            {
                sys_lock_guard hold(chain.lock);
                if (chain.finished >= count || !chain.prepared[static_cast<size_t>(chain.finished)]) {
                    chain.finishing = false;
                    return chain.finished;
                }
                k = chain.finished;
            }
            if (source.finish)
                source.finish(k, bounds(k), bounds(k + 1));
            if (after_finish)
                after_finish(k);
            sys_lock_guard hold(chain.lock);
            chain.finished = k + 1;
        }
    };
    // Band j once segments j and j + 1 (the last band: j) are finished, by
    // whichever piece takes it first.
    auto band_if_ready = [&](int64_t j, int64_t finished) {
        if (j < 0 || !band || finished < std::min(j + 2, count) || chain.banded[static_cast<size_t>(j)].exchange(true))
            return;
        band(j);
    };
    run_bands(pool, count, 1, [&](int64_t k, int64_t) {
        if (source.prepare)
            source.prepare(k, bounds(k), bounds(k + 1));
        {
            sys_lock_guard hold(chain.lock);
            chain.prepared[static_cast<size_t>(k)] = 1;
        }
        const int64_t finished = finish_in_line();
        band_if_ready(k - 1, finished);
        if (k == count - 1)
            band_if_ready(k, finished);
    });
    // Every segment is prepared; the last piece to mark one either finished
    // the rest or left them to a piece that was finishing and saw the mark.
    const int64_t finished = finish_in_line();
    run_bands(pool, count, 1, [&](int64_t j, int64_t) { band_if_ready(j, finished); });
}

void run_row_steps_whole(const row_steps* source, int64_t height)
{
    if (!source)
        return;
    if (source->start)
        source->start(1);
    if (source->prepare)
        source->prepare(0, 0, height);
    if (source->finish)
        source->finish(0, 0, height);
}

void run_row_steps(worker_pool* pool, int64_t height, const row_steps& source,
                   const std::function<void(int64_t begin, int64_t end)>& rows_done, int64_t segment_rows)
{
    // A finish reads up to 8 rows above its segment, which must not be the
    // rows of a segment handed on by then.
    segment_rows = std::max<int64_t>(segment_rows, 8);
    if (height <= 0)
        return;
    const int64_t count = (height + segment_rows - 1) / segment_rows;
    auto bounds = [&](int64_t k) { return std::min(height, k * segment_rows); };
    run_row_segments(pool, count, bounds, source, {}, [&](int64_t k) {
        if (rows_done)
            rows_done(bounds(k), bounds(k + 1));
    });
}
