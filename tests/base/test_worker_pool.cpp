#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Every index of [0, count) is visited exactly once, in pieces of `step`,
// whatever the number of workers.
TEST(WorkerPool, BandsCoverEveryIndexOnceForAnyPool)
{
    const std::tuple<unsigned, int64_t, int64_t> cases[] = {
        {0, 100, 7}, {1, 100, 7}, {2, 1, 16}, {3, 1080, 16}, {8, 1080, 1}, {8, 5, 100}, {3, 0, 4},
    };
    for (auto [workers, count, step] : cases) {
        worker_pool pool;
        EXPECT_EQ(worker_pool_start(pool, workers), workers);
        std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
        std::mutex lock;
        std::vector<std::pair<int64_t, int64_t>> pieces;
        run_bands(&pool, count, step, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; i++)
                seen[static_cast<size_t>(i)]++;
            std::lock_guard<std::mutex> guard(lock);
            pieces.emplace_back(begin, end);
        });
        for (int64_t i = 0; i < count; i++)
            EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << workers << " workers, index " << i;
        for (auto [begin, end] : pieces) {
            EXPECT_EQ(begin % step, 0);
            EXPECT_EQ(end, std::min(count, begin + step));
        }
    }
}

// A piece that throws, on a worker or on the caller, reaches the caller
// once every piece has run.
TEST(WorkerPool, AThrowingPieceReachesTheCallerAfterTheOthers)
{
    for (unsigned workers : {0u, 3u}) {
        worker_pool pool;
        worker_pool_start(pool, workers);
        std::atomic<int> ran{0};
        EXPECT_THROW(run_bands(&pool, 100, 10,
                               [&](int64_t begin, int64_t) {
                                   ran++;
                                   if (begin == 50)
                                       throw std::runtime_error("piece");
                               }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 10) << workers;
    }
}

// Band work asked for from inside a background task, while every worker is
// busy, still completes: the asking thread does the pieces itself.
TEST(WorkerPool, BandsFromBusyWorkersNeverWait)
{
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 2), 2u);
    std::promise<int64_t> first, second;
    auto task = [&pool](std::promise<int64_t>* result) {
        std::atomic<int64_t> sum{0};
        run_bands(&pool, 1000, 10, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; i++)
                sum += i;
        });
        result->set_value(sum.load());
    };
    ASSERT_TRUE(worker_pool_post(pool, [&] { task(&first); }, 8));
    ASSERT_TRUE(worker_pool_post(pool, [&] { task(&second); }, 8));
    auto f1 = first.get_future(), f2 = second.get_future();
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f1.get(), 999 * 1000 / 2);
    EXPECT_EQ(f2.get(), 999 * 1000 / 2);
}

// A thread that waits for something can run band work that no worker took:
// here the only worker is busy, and the band run's first piece waits until a
// piece has run on the helping thread.
TEST(WorkerPool, AWaitingThreadHelpsWithBands)
{
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 1), 1u);
    EXPECT_FALSE(worker_pool_help(pool)) << "nothing to help with";
    std::promise<void> release_worker, worker_busy;
    std::shared_future<void> released = release_worker.get_future().share();
    ASSERT_TRUE(worker_pool_post(pool, [released, &worker_busy] {
        worker_busy.set_value();
        released.wait();
    }, 8));
    // Only once the worker is held can no band helper reach it.
    ASSERT_EQ(worker_busy.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    std::atomic<bool> helped{false};
    std::atomic<int64_t> sum{0};
    const std::thread::id helper = std::this_thread::get_id();
    std::thread asking([&] {
        run_bands(&pool, 100, 10, [&](int64_t begin, int64_t end) {
            if (std::this_thread::get_id() == helper)
                helped = true;
            for (int i = 0; begin == 0 && !helped && i < 30000; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int64_t i = begin; i < end; i++)
                sum += i;
        });
    });
    bool ran = false;
    for (int i = 0; !ran && i < 30000; i++) {
        ran = worker_pool_help(pool);
        if (!ran)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    asking.join();
    release_worker.set_value();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(helped);
    EXPECT_EQ(sum.load(), 99 * 100 / 2);
}

// Background tasks are refused by a pool without threads, past the queue
// limit and once stopped; queued ones are dropped at the stop.
TEST(WorkerPool, BackgroundTasksAreBounded)
{
    worker_pool none;
    EXPECT_FALSE(worker_pool_post(none, [] {}, 8));

    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 1), 1u);
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false, started = false;
    ASSERT_TRUE(worker_pool_post(pool, [&] {
        std::unique_lock<std::mutex> guard(gate_lock);
        started = true;
        gate.notify_all();
        gate.wait(guard, [&] { return open; });
    }, 8));
    {
        std::unique_lock<std::mutex> guard(gate_lock);
        gate.wait(guard, [&] { return started; });
    }
    std::atomic<int> ran{0};
    EXPECT_TRUE(worker_pool_post(pool, [&] { ran++; }, 2));
    EXPECT_TRUE(worker_pool_post(pool, [&] { ran++; }, 2));
    EXPECT_FALSE(worker_pool_post(pool, [&] { ran++; }, 2));
    std::thread stopper([&] { worker_pool_stop(pool); });
    for (bool stopping = false; !stopping; std::this_thread::yield()) {
        std::lock_guard<std::mutex> guard(pool.lock);
        stopping = pool.stopping;
    }
    {
        std::lock_guard<std::mutex> guard(gate_lock);
        open = true;
    }
    gate.notify_all();
    stopper.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(worker_pool_post(pool, [] {}, 8));
}

}  // namespace
