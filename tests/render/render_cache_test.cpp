// The rendered-file cache: one rendering per path, eviction at 4 idle
// entries and at the hard limit of 16, and memory that stays valid for every
// holder even when its entry leaves the list.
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

int produce(image_buffer* e, const void*)
{
    renders++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e->data_size = std::strlen(e->path) + 1;
    e->data = static_cast<uint8_t*>(std::malloc(e->data_size));
    std::memcpy(e->data, e->path, e->data_size);
    return 0;
}

// Leaves data behind but reports a failure: a failure is never served.
int fail_with_data(image_buffer* e, const void* job)
{
    produce(e, job);
    return -ENOMEM;
}

int fail(image_buffer*, const void*)
{
    renders++;
    return -EIO;
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { renders = 0; }

    render_cache cache;

    // A whole open-read-release cycle of one file.
    void read_and_release(const std::string& path)
    {
        int created;
        image_buffer* e = cache_get(cache, path.c_str(), produce, nullptr, &created);
        ASSERT_NE(e, nullptr);
        cache_unhold(cache, e);
        cache_release(cache, path.c_str());
    }
};

TEST_F(CacheTest, ConcurrentReadersShareOneRendering)
{
    std::vector<std::thread> readers;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; i++) {
        readers.emplace_back([&, i] {
            int created;
            image_buffer* e = cache_get(cache, "/A.RVF/A_000001.dng", produce, nullptr, &created);
            seen[i] = reinterpret_cast<const char*>(e->data);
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

TEST_F(CacheTest, EntriesInUseAreEvictedOnlyBeyondSixteen)
{
    std::vector<image_buffer*> held;
    for (int i = 0; i < 17; i++) {
        int created;
        std::string path = "/A.RVF/A_" + std::to_string(100000 + i) + ".dng";
        held.push_back(cache_get(cache, path.c_str(), produce, nullptr, &created));
    }
    EXPECT_EQ(cache_count(cache), 17);
    int created;
    image_buffer* newest = cache_get(cache, "/A.RVF/A_999999.dng", produce, nullptr, &created);
    EXPECT_EQ(cache_count(cache), 17);
    // The oldest entry left the list but its holder still reads valid memory.
    EXPECT_STREQ(reinterpret_cast<const char*>(held[0]->data), "/A.RVF/A_100000.dng");
    int again;
    image_buffer* fresh = cache_get(cache, "/A.RVF/A_100000.dng", produce, nullptr, &again);
    EXPECT_EQ(again, 1);
    EXPECT_NE(fresh, held[0]);
    cache_unhold(cache, fresh);
    for (image_buffer* e : held)
        cache_unhold(cache, e);
    cache_unhold(cache, newest);
}

TEST_F(CacheTest, PathsDifferingInCaseAreDifferentEntries)
{
    int c1, c2;
    image_buffer* a = cache_get(cache, "/A.RVF/A_000001.dng", produce, nullptr, &c1);
    image_buffer* b = cache_get(cache, "/A.RVF/A_000001.DNG", produce, nullptr, &c2);
    EXPECT_NE(a, b);
    EXPECT_EQ(c1 + c2, 2);
    cache_unhold(cache, a);
    cache_unhold(cache, b);
}

TEST_F(CacheTest, AFailedRenderingIsTriedAgain)
{
    int created;
    image_buffer* e = cache_get(cache, "/A.RVF/A_000009.dng", fail, nullptr, &created);
    EXPECT_FALSE(e->ready.load());
    EXPECT_EQ(e->error, -EIO);
    cache_unhold(cache, e);
    e = cache_get(cache, "/A.RVF/A_000009.dng", produce, nullptr, &created);
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(e->ready.load());
    EXPECT_EQ(renders.load(), 2);
    cache_unhold(cache, e);
}

TEST_F(CacheTest, AProducerThatReportsAFailureIsNotServedEvenWithData)
{
    int created;
    image_buffer* e = cache_get(cache, "/A.RVF/A_000010.dng", fail_with_data, nullptr, &created);
    EXPECT_FALSE(e->ready.load());
    EXPECT_EQ(e->error, -ENOMEM);
    cache_unhold(cache, e);
}

}  // namespace
