// Processor faults in the render workers' work: a row band that faults on a
// worker stops the work it belongs to as if that work had faulted (its guard
// answers, with the system locks it took released), after every other piece
// has run; a background task that faults ends that task only; the workers
// keep serving either way.
#include "base/fault_guard.h"
#include "base/sys_lock.h"
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

volatile int* volatile null_pointer = nullptr;

// The fault is deliberate: the undefined-behaviour checker must let it reach
// the processor.
__attribute__((no_sanitize("undefined"))) void touch_null()
{
    *null_pointer = 1;
}

// Waits up to five seconds for `flag`.
bool wait_for(const std::atomic<bool>& flag)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::mutex caller_list_lock;

TEST(WorkerFault, ABandThatFaultsOnAWorkerStopsTheCallersWorkUnderItsGuard)
{
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 2), 2u);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_started{false};
    std::atomic<int> pieces_run{0};
    bool went_on = false;
    // Made outside the guard: what a skipped frame owns is not given back.
    const std::function<void(int64_t, int64_t)> band = [&](int64_t, int64_t) {
        pieces_run++;
        if (std::this_thread::get_id() != caller) {
            worker_started = true;
            touch_null();
        }
        // The caller's own piece waits until a worker has taken the other.
        EXPECT_TRUE(wait_for(worker_started));
    };
    testing::internal::CaptureStderr();
    int result = run_guarded("rvffs_wrap_read", 1761, [&] {
        sys_lock(caller_list_lock);
        run_bands(&pool, 2, 1, band);
        went_on = true;
        sys_unlock(caller_list_lock);
        return 0;
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -2);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(pieces_run.load(), 2);
    EXPECT_EQ(sys_held_lock_count(), 0);
    EXPECT_TRUE(caller_list_lock.try_lock());
    caller_list_lock.unlock();
    // Said once, by the guard of the work the band belonged to.
    EXPECT_NE(err.find("rvffs_wrap_read(1761): caught exception 0xC0000005 at address 0x"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("caught exception", err.find("caught exception") + 1), std::string::npos) << err;

    // Both workers still serve bands and background tasks.
    std::atomic<int> later{0};
    run_bands(&pool, 64, 1, [&](int64_t, int64_t) {
        later++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(later.load(), 64);
    std::atomic<bool> task_ran{false};
    ASSERT_TRUE(worker_pool_post(pool, [&] { task_ran = true; }, 4));
    EXPECT_TRUE(wait_for(task_ran));
}

// A fault in the caller's own piece still waits for the pieces the workers
// run, which read the caller's band: the caller's frames must outlive them.
TEST(WorkerFault, AFaultInTheCallersPieceWaitsForTheWorkersPieces)
{
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 1), 1u);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_started{false};
    std::atomic<bool> worker_done{false};
    const std::function<void(int64_t, int64_t)> band = [&](int64_t, int64_t) {
        if (std::this_thread::get_id() != caller) {
            worker_started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            worker_done = true;
            return;
        }
        if (wait_for(worker_started))
            touch_null();
    };
    testing::internal::CaptureStderr();
    int result = run_guarded("rvffs_wrap_read", 1761, [&] {
        run_bands(&pool, 2, 1, band);
        return 0;
    });
    bool done_when_answered = worker_done.load();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(worker_started.load());
    EXPECT_TRUE(done_when_answered);
}

// A background task that faults ends there; the worker takes the next task.
TEST(WorkerFault, ABackgroundTaskThatFaultsEndsOnlyThatTask)
{
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 1), 1u);
    std::mutex task_lock;
    std::atomic<bool> second_ran{false};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(worker_pool_post(
        pool,
        [&] {
            sys_lock(task_lock);
            touch_null();
        },
        4));
    ASSERT_TRUE(worker_pool_post(
        pool,
        [&] {
            // The faulted task's lock was released.
            sys_lock_guard hold(task_lock);
            second_ran = true;
        },
        4));
    EXPECT_TRUE(wait_for(second_ran));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("render_worker(0): caught exception 0xC0000005 at address 0x"), std::string::npos) << err;
}

}  // namespace
