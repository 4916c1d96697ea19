/*
 * Gates the wide lanes on a processor check made once and a switch changeable at run time.
 */
#include "base/vector_lanes.h"

#include <atomic>

namespace {

std::atomic<bool> wide_lanes{true};

}  // namespace

bool cpu_has_avx2()
{
#if defined(__x86_64__)
    static const bool yes = __builtin_cpu_supports("avx2");
    // Relaxed order is enough, since the flag publishes no other data.
    return yes && wide_lanes.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void use_wide_lanes(bool on)
{
    wide_lanes.store(on, std::memory_order_relaxed);
}
