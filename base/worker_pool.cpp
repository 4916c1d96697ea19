#include "base/worker_pool.h"

#include "base/fault_guard.h"
#include "base/sys_lock.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <pthread.h>
#include <sched.h>

namespace {

void worker_loop(worker_pool& pool, int index)
{
    // Workers run as batch threads: the scheduler gives them their full
    // share of the processors but never lets a woken worker preempt a
    // running thread. A file-system thread that queues work ahead and then
    // answers its request would otherwise wait out a whole rendering on its
    // own processor before the answer goes (up to milliseconds per open). A
    // system that refuses the policy leaves the thread as it was.
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    fault_guard_prepare_thread();
    for (;;) {
        std::function<void()> task;
        {
            sys_lock_guard guard(pool.lock);
            guard.wait(pool.wake, [&] { return pool.stopping || !pool.bands.empty() || !pool.background.empty(); });
            if (!pool.bands.empty()) {
                task = std::move(pool.bands.front());
                pool.bands.pop_front();
            } else if (!pool.stopping && !pool.background.empty()) {
                task = std::move(pool.background.front());
                pool.background.pop_front();
            } else {
                return;
            }
        }
        // A fault in a task ends that task, never the process: the work
        // queued here guards itself where it must put something back (a
        // rendering ahead, a row band), and this guard catches the rest.
        // A task that throws (out of memory for its own bookkeeping) is
        // dropped likewise.
        try {
            (void)run_guarded("render_worker", index, [&] {
                task();
                return 0;
            });
        } catch (const std::exception&) {
        }
    }
}

// The shared state of one run_bands call; helpers that start after every
// piece was taken find nothing left and return.
struct band_run {
    std::atomic<int64_t> next{0};
    int64_t pieces = 0;
    int64_t count = 0;
    int64_t step = 1;
    const std::function<void(int64_t, int64_t)>* band = nullptr;
    std::mutex lock;
    std::condition_variable done_wake;
    int64_t done = 0;
    std::exception_ptr failure;  // the first piece that threw; the caller rethrows it
    bool faulted = false;        // a piece was stopped by a processor fault
    fault_record fault;          // the first such fault; the caller raises it again
};

void take_pieces(band_run& run)
{
    for (;;) {
        int64_t i = run.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run.pieces)
            return;
        int64_t begin = i * run.step;
        int64_t end = std::min(run.count, begin + run.step);
        std::exception_ptr failure;
        fault_record fault;
        // Each piece runs under a guard of its own, on whichever thread
        // takes it, so that a fault in one still lets every piece be
        // counted (and the caller, whose band the pieces read, wait for
        // them all) before the caller's own guard hears of it.
        bool finished = fault_guard_try(
            [&] {
                try {
                    (*run.band)(begin, end);
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            &fault);
        sys_lock_guard guard(run.lock);
        if (failure && !run.failure)
            run.failure = failure;
        if (!finished && !run.faulted) {
            run.faulted = true;
            run.fault = fault;
        }
        if (++run.done == run.pieces)
            run.done_wake.notify_all();
    }
}

}  // namespace

unsigned worker_pool_start(worker_pool& pool, unsigned workers)
{
    for (unsigned i = 0; i < workers; i++) {
        try {
            pool.threads.emplace_back(worker_loop, std::ref(pool), static_cast<int>(i));
        } catch (const std::exception&) {
            break;  // the threads already running do the work
        }
    }
    return static_cast<unsigned>(pool.threads.size());
}

void worker_pool_stop(worker_pool& pool)
{
    {
        sys_lock_guard guard(pool.lock);
        pool.stopping = true;
        pool.background.clear();
    }
    pool.wake.notify_all();
    for (std::thread& t : pool.threads)
        t.join();
    pool.threads.clear();
}

worker_pool::~worker_pool()
{
    worker_pool_stop(*this);
}

bool worker_pool_post(worker_pool& pool, std::function<void()> task, size_t limit)
{
    {
        sys_lock_guard guard(pool.lock);
        if (pool.threads.empty() || pool.stopping || pool.background.size() >= limit)
            return false;
        pool.background.push_back(std::move(task));
    }
    pool.wake.notify_one();
    return true;
}

bool worker_pool_help(worker_pool& pool)
{
    std::function<void()> task;
    {
        sys_lock_guard guard(pool.lock);
        if (pool.bands.empty())
            return false;
        task = std::move(pool.bands.front());
        pool.bands.pop_front();
    }
    task();
    return true;
}

unsigned worker_count(const worker_pool* pool)
{
    return pool ? static_cast<unsigned>(pool->threads.size()) : 0;
}

void run_bands(worker_pool* pool, int64_t count, int64_t step, const std::function<void(int64_t, int64_t)>& band)
{
    if (count <= 0)
        return;
    step = std::max<int64_t>(step, 1);
    int64_t pieces = (count + step - 1) / step;
    auto run = std::make_shared<band_run>();
    run->pieces = pieces;
    run->count = count;
    run->step = step;
    run->band = &band;
    // Helpers only where there is a second piece for them.
    int64_t helpers = std::min<int64_t>(pieces - 1, worker_count(pool));
    if (helpers > 0) {
        {
            sys_lock_guard guard(pool->lock);
            if (!pool->stopping) {
                for (int64_t h = 0; h < helpers; h++)
                    pool->bands.emplace_back([run] { take_pieces(*run); });
            }
        }
        pool->wake.notify_all();
    }
    take_pieces(*run);
    bool faulted;
    fault_record fault;
    {
        sys_lock_guard guard(run->lock);
        guard.wait(run->done_wake, [&] { return run->done == run->pieces; });
        faulted = run->faulted;
        fault = run->fault;
    }
    if (faulted) {
        // The work the bands belong to stops as if it had faulted itself.
        run.reset();
        fault_guard_raise(fault);
    }
    if (run->failure)
        std::rethrow_exception(run->failure);
}
