// The fault guard catches real processor faults inside a guarded call on a
// thread that started with every signal blocked (as the FUSE library's
// worker threads do), answers -2, releases the system locks the call held,
// and lets the process carry on.
#include "base/sys_lock.h"
#include "vfs/fault_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

volatile int* volatile null_pointer = nullptr;
volatile int zero = 0;

std::mutex list_lock;

// The faults are deliberate: the undefined-behaviour checker must let them
// reach the processor.
__attribute__((no_sanitize("undefined"))) int touch_null()
{
    sys_lock(list_lock);
    *null_pointer = 1;
    sys_unlock(list_lock);
    return 0;
}

__attribute__((no_sanitize("undefined"))) int divide_by_zero()
{
    volatile int x = 7 / zero;
    return x;
}

// Runs `body` on a new thread whose signals are all blocked.
template <typename Body>
void on_blocked_thread(Body body)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread t(body);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    t.join();
}

TEST(FaultGuard, CatchesSegmentationFaultAndReleasesLocks)
{
    int result = 0, locks_after = -1;
    testing::internal::CaptureStderr();
    on_blocked_thread([&] {
        result = run_guarded("rvffs_wrap_read", 1761, touch_null);
        locks_after = sys_held_lock_count();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(locks_after, 0);
    EXPECT_NE(err.find("rvffs_wrap_read(1761): caught exception 0xC0000005 at address 0x"),
              std::string::npos)
        << err;
    // The lock is free again: another thread can take it.
    EXPECT_TRUE(list_lock.try_lock());
    list_lock.unlock();
}

TEST(FaultGuard, CatchesIntegerDivisionByZero)
{
    int result = 0;
    testing::internal::CaptureStderr();
    on_blocked_thread([&] { result = run_guarded("rvffs_wrap_getattr", 1746, divide_by_zero); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -2);
    EXPECT_NE(err.find("rvffs_wrap_getattr(1746): caught exception 0xC0000094 at address 0x"),
              std::string::npos)
        << err;
}

TEST(FaultGuard, SameThreadKeepsWorkingAfterAFault)
{
    int first = 0, second = 0, third = 0;
    on_blocked_thread([&] {
        testing::internal::CaptureStderr();
        first = run_guarded("rvffs_wrap_open", 1751, touch_null);
        second = run_guarded("rvffs_wrap_open", 1751, [] { return 42; });
        third = run_guarded("rvffs_wrap_open", 1751, divide_by_zero);
        testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(first, -2);
    EXPECT_EQ(second, 42);
    EXPECT_EQ(third, -2);
}

// The FUSE library starts and ends worker threads as the load changes; the
// signal stack the guard gives each thread must go with it.
TEST(FaultGuard, ThreadsThatEndLeaveNoSignalStackBehind)
{
    auto in_use = [] { return mallinfo2().uordblks; };
    on_blocked_thread([] { run_guarded("rvffs_wrap_open", 1751, [] { return 0; }); });
    size_t before = in_use();
    for (int i = 0; i < 200; i++)
        on_blocked_thread([] { run_guarded("rvffs_wrap_open", 1751, [] { return 0; }); });
    size_t after = in_use();
    // 200 stacks of 64 KiB would be 12.5 MiB.
    EXPECT_LT(after, before + 1024 * 1024);
}

TEST(FaultGuardDeathTest, FaultOutsideAGuardStillKillsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Install the handlers first, as a mounted process has them.
    run_guarded("rvffs_wrap_fsync", 1771, [] { return 0; });
    EXPECT_DEATH(touch_null(), "");
}

}  // namespace
