// A rendering abandoned by the fault guard half-way leaves the cache as a
// failed rendering would: no hold, pin, slot or reserved byte stays behind,
// the entry's lock is free, and the next reader renders it afresh. This holds
// for a reader's own rendering (its operation's guard answers) and for one
// rendered ahead on a render worker (the worker's guard ends the task).
#include "base/fault_guard.h"
#include "base/worker_pool.h"
#include "render/render_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile int* volatile null_pointer = nullptr;

// Reserves its bytes, makes part of them and faults.
__attribute__((no_sanitize("undefined"))) int fault_half_way(rendering& e)
{
    if (int status = cache_reserve(e, 1000); status != 0)
        return status;
    if (int status = rendering_bytes_allocate(e.data, 1000); status != 0)
        return status;
    *null_pointer = 1;
    return 0;
}

int produce_key(rendering& e)
{
    if (int status = cache_reserve(e, e.key.size() + 1); status != 0)
        return status;
    if (int status = rendering_bytes_allocate(e.data, e.key.size() + 1); status != 0)
        return status;
    std::memcpy(e.data.get(), e.key.c_str(), e.key.size() + 1);
    return 0;
}

void expect_nothing_held(render_cache& cache, const std::string& key)
{
    sys_lock_guard guard(cache.lock);
    EXPECT_EQ(cache.bytes, 0u);
    EXPECT_EQ(cache.rendering_now, 0);
    for (rendering* e = cache.head; e; e = e->next) {
        if (e->key != key)
            continue;
        EXPECT_EQ(e->holders, 0);
        EXPECT_EQ(e->in_use, 0);
        EXPECT_EQ(e->charged, 0u);
        EXPECT_FALSE(e->data);
        EXPECT_FALSE(e->ready.load());
        EXPECT_TRUE(e->lock.try_lock());
        e->lock.unlock();
    }
}

TEST(RenderFault, AReadersRenderingAbandonedByItsGuardLeavesNothingHeld)
{
    render_cache cache;
    cache.render_slots = 1;
    const std::string key = "/A.RVF/A_000003.dng";
    for (bool pin : {true, false}) {
        testing::internal::CaptureStderr();
        int result = run_guarded("rvffs_wrap_read", 1761, [&] {
            int created;
            rendering* e = cache_get(cache, key, [](rendering& r) { return fault_half_way(r); }, &created, pin);
            cache_unhold(cache, e);
            return 0;
        });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -2);
        expect_nothing_held(cache, key);
    }
    // The one slot is free, and the next reader renders the entry afresh.
    int created;
    rendering* e = cache_get(cache, key, [](rendering& r) { return produce_key(r); }, &created);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(created, 0);
    ASSERT_TRUE(e->ready.load());
    EXPECT_STREQ(reinterpret_cast<const char*>(e->data.get()), key.c_str());
    cache_unhold(cache, e);
    cache_unpin(cache, e);
    // Nothing read keeps it: it can go.
    cache_release_all(cache);
    EXPECT_EQ(cache.bytes, 0u);
}

TEST(RenderFault, ARenderingAheadThatFaultsOnAWorkerEndsThatRenderingOnly)
{
    render_cache cache;
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, 1), 1u);
    const std::string key = "/A.RVF/A_000004.dng";
    std::atomic<bool> next_ran{false};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(worker_pool_post(
        pool, [&] { (void)cache_render_ahead(cache, key, [](rendering& r) { return fault_half_way(r); }); }, 4));
    ASSERT_TRUE(worker_pool_post(pool, [&] { next_ran = true; }, 4));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!next_ran.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next_ran.load());
    EXPECT_NE(err.find("caught exception 0xC0000005"), std::string::npos) << err;
    // The work ahead let go of its entry, which goes with it.
    EXPECT_FALSE(cache_has(cache, key));
    expect_nothing_held(cache, key);
    int created;
    rendering* e = cache_get(cache, key, [](rendering& r) { return produce_key(r); }, &created, false);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->ready.load());
    cache_unhold(cache, e);
}

}  // namespace
