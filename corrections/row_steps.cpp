// The segments go out as pieces of one run over the pool, taken in order:
// piece k prepares segment k, waits until segment k − 1 is finished, finishes
// its own, and then runs the band of segment k − 1, whose rows below (those
// of segment k) no finish changes any more. A piece only ever waits for an
// earlier one, which a thread has already taken, so the pieces finish for
// any number of workers. A piece stopped before it hands its segment on
// (by a fault or an exception) still hands it on, so that the others end.
#include "corrections/row_steps.h"

#include "base/sys_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct segments_finished {
    std::mutex lock;
    std::condition_variable wake;
    int64_t count = 0;  // segments 0 to count − 1 are finished

    void hand_on(int64_t k)
    {
        {
            sys_lock_guard hold(lock);
            count = std::max(count, k + 1);
        }
        wake.notify_all();
    }
    void wait_for(int64_t k)
    {
        sys_lock_guard hold(lock);
        hold.wait(wake, [&] { return count > k; });
    }
};

struct handing {
    segments_finished* finished;
    int64_t k;
    static void undo(void* arg)
    {
        auto* h = static_cast<handing*>(arg);
        h->finished->hand_on(h->k);
    }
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
    segments_finished finished;
    // The undo steps' records outlive the pieces' stack frames. Without room
    // for them, every piece runs on the caller, in order, and none waits.
    std::vector<handing> hands;
    try {
        hands.resize(static_cast<size_t>(count), handing{&finished, 0});
    } catch (const std::bad_alloc&) {
        pool = nullptr;
    }
    auto piece = [&](int64_t k) {
        if (k < count) {
            handing* mine = hands.empty() ? nullptr : &hands[static_cast<size_t>(k)];
            if (mine) {
                mine->k = k;
                sys_undo_push(&handing::undo, mine);
            }
            struct hand_on_exit {
                segments_finished& finished;
                handing* mine;
                int64_t k;
                ~hand_on_exit()
                {
                    if (mine)
                        sys_undo_pop();
                    finished.hand_on(k);
                }
            } on_exit{finished, mine, k};
            const int64_t begin = bounds(k);
            const int64_t end = bounds(k + 1);
            if (source.prepare)
                source.prepare(k, begin, end);
            if (k > 0)
                finished.wait_for(k - 1);
            if (source.finish)
                source.finish(k, begin, end);
            if (after_finish)
                after_finish(k);
        } else {
            finished.wait_for(count - 1);
        }
        if (k > 0 && band)
            band(k - 1);
    };
    if (!pool) {
        for (int64_t k = 0; k <= count; k++)
            piece(k);
        return;
    }
    run_bands(pool, count + 1, 1, [&](int64_t k, int64_t) { piece(k); });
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
