// Planted for the guarded-locks check: a standard scoped lock in render/,
// which the check must name.
#include <mutex>

std::mutex planted_lock;

int planted_locked_count(int n)
{
    std::lock_guard<std::mutex> hold(planted_lock);
    return n + 1;
}
