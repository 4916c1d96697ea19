#include "base/sys_lock.h"

#include <cstdlib>

namespace {

// A thread holds few system locks at a time (a list lock and an entry lock
// at the most); the record is a small fixed stack.
constexpr int max_held = 16;
thread_local std::mutex* held[max_held];
thread_local int held_count = 0;

struct undo_step {
    void (*undo)(void*);
    void* arg;
};
thread_local undo_step undo_steps[max_held];
thread_local int undo_count = 0;

// Records a lock the thread has just taken.
void note_held(std::mutex& m)
{
    if (held_count == max_held)
        std::abort();
    held[held_count++] = &m;
}

}  // namespace

void sys_lock(std::mutex& m)
{
    m.lock();
    note_held(m);
}

bool sys_try_lock(std::mutex& m)
{
    if (!m.try_lock())
        return false;
    note_held(m);
    return true;
}

void sys_unlock(std::mutex& m)
{
    for (int i = held_count - 1; i >= 0; i--) {
        if (held[i] == &m) {
            for (int j = i; j + 1 < held_count; j++)
                held[j] = held[j + 1];
            held_count--;
            break;
        }
    }
    m.unlock();
}

void sys_release_held_locks()
{
    while (held_count > 0) {
        std::mutex* m = held[--held_count];
        m->unlock();
    }
    while (undo_count > 0) {
        undo_step step = undo_steps[--undo_count];
        step.undo(step.arg);
    }
}

void sys_undo_push(void (*undo)(void*), void* arg)
{
    if (undo_count == max_held)
        std::abort();
    undo_steps[undo_count++] = {undo, arg};
}

void sys_undo_pop()
{
    if (undo_count > 0)
        undo_count--;
}

int sys_held_lock_count()
{
    return held_count;
}
