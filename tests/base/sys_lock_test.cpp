// The record of system locks and undo steps that the fault guard unwinds:
// a guard undoes only what was taken since it was set, newest first, so an
// undo step runs while the locks taken before it are still held, and a lock
// released from the middle of the record leaves the marks right.
#include "base/fault_guard.h"
#include "base/sys_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

volatile int* volatile null_pointer = nullptr;

__attribute__((no_sanitize("undefined"))) void touch_null()
{
    *null_pointer = 1;
}

std::mutex outer_lock, inner_lock, later_lock;

// What each undo step saw: the number of system locks held when it ran.
std::vector<int> seen;

void note_held_locks(void*)
{
    seen.push_back(sys_held_lock_count());
}

bool free_elsewhere(std::mutex& m)
{
    bool free = false;
    std::thread([&] {
        free = m.try_lock();
        if (free)
            m.unlock();
    }).join();
    return free;
}

TEST(SysLock, AGuardUndoesOnlyWhatWasTakenSinceItWasSetNewestFirst)
{
    seen.clear();
    sys_lock(outer_lock);
    fault_record fault;
    bool finished = fault_guard_try(
        [&] {
            sys_undo_push(note_held_locks, nullptr);  // before inner_lock: runs after it is released
            sys_lock(inner_lock);
            sys_undo_push(note_held_locks, nullptr);  // runs while inner_lock is held
            touch_null();
        },
        &fault);
    EXPECT_FALSE(finished);
    EXPECT_EQ(fault.code, 0xC0000005u);
    // Newest first: the step taken last saw both locks, the first only the outer one.
    EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    EXPECT_TRUE(free_elsewhere(inner_lock));
    EXPECT_FALSE(free_elsewhere(outer_lock));
    EXPECT_EQ(sys_held_lock_count(), 1);
    sys_unlock(outer_lock);
    EXPECT_EQ(sys_held_lock_count(), 0);
}

TEST(SysLock, ALockReleasedFromBelowTheMarkLeavesTheMarkRight)
{
    sys_lock(outer_lock);
    fault_record fault;
    bool finished = fault_guard_try(
        [&] {
            sys_lock(later_lock);
            sys_unlock(outer_lock);  // older than the guard, released inside it
            touch_null();
        },
        &fault);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(free_elsewhere(later_lock));
    EXPECT_TRUE(free_elsewhere(outer_lock));
    EXPECT_EQ(sys_held_lock_count(), 0);
}

TEST(SysLock, AWaitKeepsTheLockInTheRecord)
{
    std::condition_variable cv;
    bool ready = false;
    std::thread notifier([&] {
        sys_lock_guard hold(outer_lock);
        ready = true;
        cv.notify_all();
    });
    {
        sys_lock_guard hold(outer_lock);
        hold.wait(cv, [&] { return ready; });
        EXPECT_EQ(sys_held_lock_count(), 1);
    }
    notifier.join();
    EXPECT_EQ(sys_held_lock_count(), 0);
}

}  // namespace
