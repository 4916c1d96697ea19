// The rendered-file cache: one rendering per path, eviction beyond 4 idle
// entries, entries being read never evicted, the byte budget and the bound on
// renderings at once, renderings ahead of their readers, and memory that
// stays valid for every holder even when its entry leaves the list.
#include "render/render_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> renders{0};
std::atomic<int> running{0};
std::atomic<int> most_running{0};

// Renders the key itself, in `size` bytes (when given).
int produce(rendering& e, const uint64_t* size_given)
{
    renders++;
    int now = ++running;
    for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);)
        ;
    uint64_t size = size_given ? *size_given : e.key.size() + 1;
    int status = cache_reserve(e, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running--;
    if (status != 0)
        return status;
    if (int made = rendering_bytes_allocate(e.data, size, true); made != 0)
        return made;
    std::memcpy(e.data.get(), e.key.c_str(), std::min<uint64_t>(size, e.key.size() + 1));
    return 0;
}

// Leaves data behind but reports a failure: a failure is never served.
int fail_with_data(rendering& e, const uint64_t* size)
{
    (void)produce(e, size);
    return -ENOMEM;
}

int fail(rendering&, const uint64_t*)
{
    renders++;
    return -EIO;
}

// A producer bound to its size, as the cache takes it.
auto bound(int (*producer)(rendering&, const uint64_t*), const uint64_t* size)
{
    return [producer, size](rendering& e) { return producer(e, size); };
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        renders = 0;
        most_running = 0;
    }

    render_cache cache;

    // A whole open-read-release cycle of one file.
    void read_and_release(const std::string& path)
    {
        int created;
        rendering* e = cache_get(cache, path.c_str(), bound(produce, nullptr), &created);
        ASSERT_NE(e, nullptr);
        cache_unhold(cache, e);
        cache_unpin(cache, e);
    }
};

TEST_F(CacheTest, ConcurrentReadersShareOneRendering)
{
    std::vector<std::thread> readers;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; i++) {
        readers.emplace_back([&, i] {
            int created;
            rendering* e = cache_get(cache, "/A.RVF/A_000001.dng", bound(produce, nullptr), &created);
            seen[i] = reinterpret_cast<const char*>(e->data.get());
            cache_unhold(cache, e);
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(renders.load(), 1);
    for (const auto& s : seen)
        EXPECT_EQ(s, "/A.RVF/A_000001.dng");
    EXPECT_EQ(cache_count(cache), 1);
}

TEST_F(CacheTest, IdleEntriesAreEvictedBeyondFour)
{
    for (int i = 0; i < 6; i++)
        read_and_release("/A.RVF/A_00000" + std::to_string(i) + ".dng");
    // The sixth creation evicted the idle entries beyond four first.
    EXPECT_EQ(cache_count(cache), 5);
}

TEST_F(CacheTest, EntriesBeingReadAreNeverEvicted)
{
    std::vector<rendering*> held;
    for (int i = 0; i < 17; i++) {
        int created;
        std::string path = "/A.RVF/A_" + std::to_string(100000 + i) + ".dng";
        held.push_back(cache_get(cache, path.c_str(), bound(produce, nullptr), &created));
    }
    int created;
    rendering* newest = cache_get(cache, "/A.RVF/A_999999.dng", bound(produce, nullptr), &created);
    EXPECT_EQ(cache_count(cache), 18);
    int again;
    rendering* same = cache_get(cache, "/A.RVF/A_100000.dng", bound(produce, nullptr), &again);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(same, held[0]);
    EXPECT_STREQ(reinterpret_cast<const char*>(held[0]->data.get()), "/A.RVF/A_100000.dng");
    cache_unhold(cache, same);
    cache_unpin(cache, same);
    // Read and closed, they become idle; the next creation keeps four of them.
    for (rendering* e : held) {
        cache_unhold(cache, e);
        cache_unpin(cache, e);
    }
    cache_unhold(cache, newest);
    int made;
    rendering* last = cache_get(cache, "/A.RVF/A_999998.dng", bound(produce, nullptr), &made);
    EXPECT_EQ(cache_count(cache), 4 + 1 + 1);
    cache_unhold(cache, last);
}

// Entries nobody reads make room for a new rendering, least recently used
// first; one being read stays.
TEST_F(CacheTest, IdleEntriesMakeRoomLeastRecentlyUsedFirst)
{
    cache.budget = 100;
    uint64_t third = 30;
    int created;
    rendering* read_now = cache_get(cache, "/A.RVF/r.dng", bound(produce, &third), &created);
    for (const char* path : {"/A.RVF/old.dng", "/A.RVF/new.dng"}) {
        rendering* e = cache_get(cache, path, bound(produce, &third), &created);
        cache_unhold(cache, e);
        cache_unpin(cache, e);
    }
    rendering* e = cache_get(cache, "/A.RVF/more.dng", bound(produce, &third), &created);
    EXPECT_TRUE(e->ready.load());
    EXPECT_FALSE(cache_has(cache, "/A.RVF/old.dng"));
    EXPECT_TRUE(cache_has(cache, "/A.RVF/new.dng"));
    EXPECT_TRUE(cache_has(cache, "/A.RVF/r.dng"));
    EXPECT_STREQ(reinterpret_cast<const char*>(read_now->data.get()), "/A.RVF/r.dng");
    EXPECT_LE(cache.peak_bytes, cache.budget);
    for (rendering* x : {read_now, e}) {
        cache_unhold(cache, x);
        cache_unpin(cache, x);
    }
}

// The budget holds whatever the readers do: a rendering too big for it fails
// at once, one that does not fit beside the entries being read waits for one
// of them to be released, and the bytes never exceed the budget.
TEST_F(CacheTest, TheByteBudgetHolds)
{
    cache.budget = 1000;
    cache.wait_ms = 5000;
    uint64_t too_big = 1001, third = 400;
    int created;
    rendering* e = cache_get(cache, "/A.RVF/big.dng", bound(produce, &too_big), &created);
    EXPECT_FALSE(e->ready.load());
    EXPECT_EQ(e->error, -ENOMEM);
    cache_unhold(cache, e);
    cache_unpin(cache, e);

    rendering* a = cache_get(cache, "/A.RVF/a.dng", bound(produce, &third), &created);
    rendering* b = cache_get(cache, "/A.RVF/b.dng", bound(produce, &third), &created);
    ASSERT_TRUE(a->ready.load() && b->ready.load());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cache_unhold(cache, a);
        cache_unpin(cache, a);
    });
    auto t0 = std::chrono::steady_clock::now();
    rendering* c = cache_get(cache, "/A.RVF/c.dng", bound(produce, &third), &created);
    auto waited = std::chrono::steady_clock::now() - t0;
    closer.join();
    EXPECT_TRUE(c->ready.load());
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LE(cache.peak_bytes, cache.budget);
    EXPECT_FALSE(cache_has(cache, "/A.RVF/a.dng"));

    // With nothing released, the wait ends in a failure.
    cache.wait_ms = 100;
    rendering* d = cache_get(cache, "/A.RVF/d.dng", bound(produce, &third), &created);
    EXPECT_EQ(d->error, -ENOMEM);
    EXPECT_LE(cache.peak_bytes, cache.budget);
    for (rendering* x : {b, c, d}) {
        cache_unhold(cache, x);
        cache_unpin(cache, x);
    }
}

TEST_F(CacheTest, RenderingsAtOnceStayWithinTheSlots)
{
    cache.render_slots = 3;
    std::vector<std::thread> readers;
    for (int i = 0; i < 12; i++) {
        readers.emplace_back([&, i] {
            int created;
            std::string path = "/A.RVF/A_" + std::to_string(i) + ".dng";
            rendering* e = cache_get(cache, path.c_str(), bound(produce, nullptr), &created);
            cache_unhold(cache, e);
            cache_unpin(cache, e);
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(renders.load(), 12);
    EXPECT_LE(most_running.load(), 3);
}

// A reader arriving while its frame is rendered ahead waits for that
// rendering; work ahead never waits for room and never takes the last slot.
TEST_F(CacheTest, RenderingAheadIsSharedWithItsReader)
{
    std::thread ahead([&] { EXPECT_TRUE(cache_render_ahead(cache, "/A.RVF/A_000005.dng", bound(produce, nullptr))); });
    while (running.load() == 0)
        std::this_thread::yield();
    int created;
    rendering* e = cache_get(cache, "/A.RVF/A_000005.dng", bound(produce, nullptr), &created);
    ahead.join();
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(e->ready.load());
    EXPECT_EQ(renders.load(), 1);
    EXPECT_FALSE(cache_render_ahead(cache, "/A.RVF/A_000005.dng", bound(produce, nullptr)));
    cache_unhold(cache, e);

    cache.budget = 100;
    uint64_t big = 90;
    EXPECT_FALSE(cache_render_ahead(cache, "/A.RVF/A_000006.dng", bound(produce, &big)));
    EXPECT_FALSE(cache_has(cache, "/A.RVF/A_000006.dng"));
    cache_unpin(cache, e);
    EXPECT_TRUE(cache_render_ahead(cache, "/A.RVF/A_000006.dng", bound(produce, &big)));

    cache.render_slots = 1;
    std::thread reader([&] {
        int made;
        rendering* r = cache_get(cache, "/A.RVF/A_000007.dng", bound(produce, nullptr), &made);
        cache_unhold(cache, r);
        cache_unpin(cache, r);
    });
    while (running.load() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(cache_render_ahead(cache, "/A.RVF/A_000008.dng", bound(produce, nullptr)));
    reader.join();
}

// Frames rendered ahead are kept for their reader; once their bytes were
// handed on whole (into the kernel's cache), they go as idle entries do.
TEST_F(CacheTest, FramesHandedOnAheadGoAsIdleOnesDo)
{
    auto frame = [](int n) { return "/A.RVF/A_00000" + std::to_string(n) + ".dng"; };
    EXPECT_EQ(cache_hold_ready(cache, frame(0)), nullptr);
    for (int n = 0; n < 6; n++)
        ASSERT_TRUE(cache_render_ahead(cache, frame(n), bound(produce, nullptr)));
    read_and_release(frame(8));
    EXPECT_EQ(cache_count(cache), 7) << "frames ahead are not idle";
    for (int n = 0; n < 6; n++) {
        rendering* e = cache_hold_ready(cache, frame(n));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data.get())), frame(n));
        cache_delivered(cache, e);
        cache_unhold(cache, e);
    }
    read_and_release(frame(9));
    EXPECT_EQ(cache_count(cache), cache.idle_limit + 1);
    EXPECT_FALSE(cache_has(cache, frame(0)));
    EXPECT_TRUE(cache_has(cache, frame(9)));
}

TEST_F(CacheTest, PathsDifferingInCaseAreDifferentEntries)
{
    int c1, c2;
    rendering* a = cache_get(cache, "/A.RVF/A_000001.dng", bound(produce, nullptr), &c1);
    rendering* b = cache_get(cache, "/A.RVF/A_000001.DNG", bound(produce, nullptr), &c2);
    EXPECT_NE(a, b);
    EXPECT_EQ(c1 + c2, 2);
    cache_unhold(cache, a);
    cache_unhold(cache, b);
}

TEST_F(CacheTest, AFailedRenderingIsTriedAgain)
{
    int created;
    rendering* e = cache_get(cache, "/A.RVF/A_000009.dng", bound(fail, nullptr), &created);
    EXPECT_FALSE(e->ready.load());
    EXPECT_EQ(e->error, -EIO);
    cache_unhold(cache, e);
    e = cache_get(cache, "/A.RVF/A_000009.dng", bound(produce, nullptr), &created);
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(e->ready.load());
    EXPECT_EQ(renders.load(), 2);
    cache_unhold(cache, e);
}

TEST_F(CacheTest, AProducerThatReportsAFailureIsNotServedEvenWithData)
{
    int created;
    rendering* e = cache_get(cache, "/A.RVF/A_000010.dng", bound(fail_with_data, nullptr), &created);
    EXPECT_FALSE(e->ready.load());
    EXPECT_EQ(e->error, -ENOMEM);
    cache_unhold(cache, e);
}

}  // namespace
