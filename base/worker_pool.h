// The render workers of one mount: a fixed set of threads that take
// background tasks (frames rendered ahead of a reader) and the row bands of
// one frame's correction. Bands go before background tasks, and the thread
// that asks for bands works on them itself, so a frame a reader waits for is
// never held up by work done ahead and band work never waits on a busy pool.
// Every task runs under a fault guard (base/fault_guard.h): a processor
// fault in one ends that task, not the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct worker_pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> bands;       // helpers of band work, taken first
    std::deque<std::function<void()>> background;  // rendering ahead, oldest first
    std::vector<std::thread> threads;
    bool stopping = false;
    ~worker_pool();
};

// Starts `workers` threads (none when 0: every band then runs on its caller
// and background tasks are refused). Returns the number started.
unsigned worker_pool_start(worker_pool& pool, unsigned workers);

// Lets the running tasks finish, drops the queued background tasks and joins
// the threads. Band work already asked for still completes on its callers.
void worker_pool_stop(worker_pool& pool);

// Queues a background task; false when the pool has no threads, is stopping
// or already holds `limit` waiting background tasks.
[[nodiscard]] bool worker_pool_post(worker_pool& pool, std::function<void()> task, size_t limit);

// Runs one helper of band work that waits for a worker, on the calling
// thread, if there is one: for a thread that must wait for something anyway.
// Returns whether it ran one.
bool worker_pool_help(worker_pool& pool);

// The number of threads (0 for none or a null pool).
unsigned worker_count(const worker_pool* pool);

// Runs `band(begin, end)` over [0, count) cut into pieces of `step` (the last
// may be shorter), on the calling thread and on as many workers as are free.
// Returns when every piece has run. The pieces do not depend on the number of
// workers, so work that writes each piece's own output gives the same result
// for any pool. `pool` may be null. A piece that throws does not stop the
// others; once all have run, the first exception is rethrown to the caller.
// Likewise a piece stopped by a processor fault, on any thread: once all
// have run, the caller's work is stopped as that fault would have stopped it
// (fault_guard_raise: its guard answers, or the process dumps core as an
// unguarded fault does).
void run_bands(worker_pool* pool, int64_t count, int64_t step, const std::function<void(int64_t, int64_t)>& band);
