// Locks of the system's process-wide lists, and the steps that put back
// what an abandoned operation had taken. Every thread keeps one record, a
// stack, of the system locks it holds and of the undo steps it registered,
// so that the fault guard (base/fault_guard.h), which abandons an operation
// in the middle with a jump that skips destructors, can release them: a lock
// left held would hang every later caller. Take these locks only through
// the functions here or the scoped guards below, and wait on a condition
// variable only through sys_wait / the guards' wait, which keep the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

void sys_lock(std::mutex& m);
void sys_unlock(std::mutex& m);
// Takes the lock if it is free at once; false (and not held) otherwise.
[[nodiscard]] bool sys_try_lock(std::mutex& m);

// A shared mutex taken whole (sys_lock) or shared (sys_lock_shared).
void sys_lock(std::shared_mutex& m);
void sys_unlock(std::shared_mutex& m);
void sys_lock_shared(std::shared_mutex& m);
void sys_unlock_shared(std::shared_mutex& m);

// Waits on `cv` for a notification (or until `deadline`) with `m`, which the
// thread holds through sys_lock: `m` is let go while waiting, held again on
// return and stays in the record throughout.
void sys_wait(std::condition_variable& cv, std::mutex& m);
std::cv_status sys_wait_until(std::condition_variable& cv, std::mutex& m,
                              std::chrono::steady_clock::time_point deadline);

// An undo step: what must be put back when the thread's work is abandoned
// half-way (a count taken, a slot in use). `arg` must outlive the work's
// stack frames (a jump leaves them to be overwritten before the step runs).
// Popped when the work it guards ends normally.
void sys_undo_push(void (*undo)(void*), void* arg);
void sys_undo_pop();

// A point in the thread's record: what was held or registered after it is
// what a guard set there undoes.
using sys_held_mark = uint64_t;
[[nodiscard]] sys_held_mark sys_held_now();

// Releases the locks and runs the undo steps taken after `mark`, newest
// first, in the order they were taken: an undo step runs while the locks
// taken before it are still held.
void sys_release_held_since(sys_held_mark mark);

// Releases everything the calling thread holds (sys_release_held_since the
// start).
void sys_release_held_locks();

// Number of system locks the calling thread holds.
int sys_held_lock_count();

// A system lock held for a scope.
struct sys_lock_guard {
    std::mutex& m;
    explicit sys_lock_guard(std::mutex& mutex) : m(mutex) { sys_lock(m); }
    // For a lock the thread took with sys_try_lock.
    sys_lock_guard(std::mutex& mutex, std::adopt_lock_t) : m(mutex) {}
    ~sys_lock_guard() { sys_unlock(m); }
    sys_lock_guard(const sys_lock_guard&) = delete;
    sys_lock_guard& operator=(const sys_lock_guard&) = delete;

    void wait(std::condition_variable& cv) { sys_wait(cv, m); }
    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready)
    {
        while (!ready())
            sys_wait(cv, m);
    }
    std::cv_status wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline)
    {
        return sys_wait_until(cv, m, deadline);
    }
};

// A shared mutex held for a scope, whole or shared.
struct sys_exclusive_guard {
    std::shared_mutex& m;
    explicit sys_exclusive_guard(std::shared_mutex& mutex) : m(mutex) { sys_lock(m); }
    ~sys_exclusive_guard() { sys_unlock(m); }
    sys_exclusive_guard(const sys_exclusive_guard&) = delete;
    sys_exclusive_guard& operator=(const sys_exclusive_guard&) = delete;
};

struct sys_shared_guard {
    std::shared_mutex& m;
    explicit sys_shared_guard(std::shared_mutex& mutex) : m(mutex) { sys_lock_shared(m); }
    ~sys_shared_guard() { sys_unlock_shared(m); }
    sys_shared_guard(const sys_shared_guard&) = delete;
    sys_shared_guard& operator=(const sys_shared_guard&) = delete;
};
