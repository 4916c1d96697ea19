#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <pthread.h>
#include <sched.h>

namespace {

void worker_loop(worker_pool& pool)
{
    // Workers run as batch threads: the scheduler gives them their full
    // share of the processors but never lets a woken worker preempt a
    // running thread. A file-system thread that queues work ahead and then
    // answers its request would otherwise wait out a whole rendering on its
    // own processor before the answer goes (up to milliseconds per open). A
    // system that refuses the policy leaves the thread as it was.
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> guard(pool.lock);
            pool.wake.wait(guard, [&] { return pool.stopping || !pool.bands.empty() || !pool.background.empty(); });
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
        task();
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
        try {
            (*run.band)(begin, end);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(run.lock);
        if (failure && !run.failure)
            run.failure = failure;
        if (++run.done == run.pieces)
            run.done_wake.notify_all();
    }
}

}  // namespace

unsigned worker_pool_start(worker_pool& pool, unsigned workers)
{
    for (unsigned i = 0; i < workers; i++) {
        try {
            pool.threads.emplace_back(worker_loop, std::ref(pool));
        } catch (const std::exception&) {
            break;  // the threads already running do the work
        }
    }
    return static_cast<unsigned>(pool.threads.size());
}

void worker_pool_stop(worker_pool& pool)
{
    {
        std::lock_guard<std::mutex> guard(pool.lock);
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
        std::lock_guard<std::mutex> guard(pool.lock);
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
        std::lock_guard<std::mutex> guard(pool.lock);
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
            std::lock_guard<std::mutex> guard(pool->lock);
            if (!pool->stopping) {
                for (int64_t h = 0; h < helpers; h++)
                    pool->bands.emplace_back([run] { take_pieces(*run); });
            }
        }
        pool->wake.notify_all();
    }
    take_pieces(*run);
    std::unique_lock<std::mutex> guard(run->lock);
    run->done_wake.wait(guard, [&] { return run->done == run->pieces; });
    if (run->failure)
        std::rethrow_exception(run->failure);
}
