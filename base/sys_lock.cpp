#include "base/sys_lock.h"

#include <cstdlib>

namespace {

// A thread holds few system locks and undo steps at a time (a list lock, an
// entry lock and the steps of a rendering at the most); the record is a
// small fixed stack, oldest first. Each item has a serial number, so that a
// mark stays right when an older item leaves from the middle.
constexpr int max_held = 32;

struct held_item {
    uint64_t serial;
    void (*undo)(void*);  // for a lock: the function that releases it
    void* arg;
    bool is_lock;
};

thread_local held_item held[max_held];
thread_local int held_count = 0;
thread_local uint64_t next_serial = 1;

void push_item(void (*undo)(void*), void* arg, bool is_lock)
{
    if (held_count == max_held)
        std::abort();
    held[held_count++] = {next_serial++, undo, arg, is_lock};
}

// Takes the newest lock item for `arg` released by `release` out of the
// record (it is being released by its owner).
void drop_lock_item(void (*release)(void*), void* arg)
{
    for (int i = held_count - 1; i >= 0; i--) {
        if (held[i].is_lock && held[i].arg == arg && held[i].undo == release) {
            for (int j = i; j + 1 < held_count; j++)
                held[j] = held[j + 1];
            held_count--;
            return;
        }
    }
}

void unlock_mutex(void* m)
{
    static_cast<std::mutex*>(m)->unlock();
}

void unlock_exclusive(void* m)
{
    static_cast<std::shared_mutex*>(m)->unlock();
}

void unlock_shared(void* m)
{
    static_cast<std::shared_mutex*>(m)->unlock_shared();
}

}  // namespace

void sys_lock(std::mutex& m)
{
    m.lock();
    push_item(unlock_mutex, &m, true);
}

bool sys_try_lock(std::mutex& m)
{
    if (!m.try_lock())
        return false;
    push_item(unlock_mutex, &m, true);
    return true;
}

void sys_unlock(std::mutex& m)
{
    drop_lock_item(unlock_mutex, &m);
    m.unlock();
}

void sys_lock(std::shared_mutex& m)
{
    m.lock();
    push_item(unlock_exclusive, &m, true);
}

void sys_unlock(std::shared_mutex& m)
{
    drop_lock_item(unlock_exclusive, &m);
    m.unlock();
}

void sys_lock_shared(std::shared_mutex& m)
{
    m.lock_shared();
    push_item(unlock_shared, &m, true);
}

void sys_unlock_shared(std::shared_mutex& m)
{
    drop_lock_item(unlock_shared, &m);
    m.unlock_shared();
}

void sys_wait(std::condition_variable& cv, std::mutex& m)
{
    // The wait lets the lock go and takes it again before it returns; the
    // record keeps it, as the thread holds it whenever it could fault.
    std::unique_lock<std::mutex> held_now(m, std::adopt_lock);
    cv.wait(held_now);
    held_now.release();
}

std::cv_status sys_wait_until(std::condition_variable& cv, std::mutex& m,
                              std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> held_now(m, std::adopt_lock);
    std::cv_status status = cv.wait_until(held_now, deadline);
    held_now.release();
    return status;
}

void sys_undo_push(void (*undo)(void*), void* arg)
{
    push_item(undo, arg, false);
}

void sys_undo_pop()
{
    for (int i = held_count - 1; i >= 0; i--) {
        if (!held[i].is_lock) {
            for (int j = i; j + 1 < held_count; j++)
                held[j] = held[j + 1];
            held_count--;
            return;
        }
    }
}

sys_held_mark sys_held_now()
{
    return next_serial - 1;
}

void sys_release_held_since(sys_held_mark mark)
{
    while (held_count > 0 && held[held_count - 1].serial > mark) {
        held_item item = held[--held_count];
        item.undo(item.arg);
    }
}

void sys_release_held_locks()
{
    sys_release_held_since(0);
}

int sys_held_lock_count()
{
    int n = 0;
    for (int i = 0; i < held_count; i++)
        n += held[i].is_lock;
    return n;
}
