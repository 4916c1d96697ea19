// Locks of the system's process-wide lists. Every thread keeps a record of
// the system locks it holds, so that the fault guard, which abandons an
// operation in the middle, can release them: a lock left held would hang
// every later caller. Take these locks only through sys_lock/sys_unlock or the
// scoped sys_lock_guard.
#pragma once

#include <mutex>

void sys_lock(std::mutex& m);
void sys_unlock(std::mutex& m);
// Takes the lock if it is free at once; false (and not held) otherwise.
[[nodiscard]] bool sys_try_lock(std::mutex& m);

// Releases every system lock the calling thread still holds (newest first),
// then runs the undo steps it registered, newest first.
void sys_release_held_locks();

// An undo step for the fault guard: what must be put back when the thread's
// operation is abandoned half-way (a count taken, a slot in use). Popped
// when the work it guards ends normally.
void sys_undo_push(void (*undo)(void*), void* arg);
void sys_undo_pop();

// Number of system locks the calling thread holds.
int sys_held_lock_count();

struct sys_lock_guard {
    std::mutex& m;
    explicit sys_lock_guard(std::mutex& mutex) : m(mutex) { sys_lock(m); }
    // For a lock the thread took with sys_try_lock.
    sys_lock_guard(std::mutex& mutex, std::adopt_lock_t) : m(mutex) {}
    ~sys_lock_guard() { sys_unlock(m); }
    sys_lock_guard(const sys_lock_guard&) = delete;
    sys_lock_guard& operator=(const sys_lock_guard&) = delete;
};
