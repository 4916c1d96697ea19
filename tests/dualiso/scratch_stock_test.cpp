// The stock of working buffers hands a block given back to the next taker of
// the same size only, and keeps no more than its limit, dropping the oldest
// blocks first, and only while a reconstruction is under way: the last one
// to end frees the whole stock.
#include "dualiso/scratch_stock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ScratchStock, ABlockGivenBackServesTheNextBufferOfItsSize)
{
    scratch_stock stock;
    const scratch_use use(stock);
    const void* first = nullptr;
    {
        scratch_buffer<int32_t> a(stock, 1000);
        first = a.data();
        a[999] = 7;
    }
    EXPECT_EQ(stock.held, 4000u);
    scratch_buffer<uint8_t> other_size(stock, 999);
    EXPECT_NE(static_cast<const void*>(other_size.data()), first);
    scratch_buffer<uint16_t> same_size(stock, 2000);
    EXPECT_EQ(static_cast<const void*>(same_size.data()), first);
    EXPECT_EQ(stock.held, 0u);
    EXPECT_TRUE(stock.blocks.empty());
}

TEST(ScratchStock, KeepsAtMostItsLimitNewestFirst)
{
    scratch_stock stock;
    const scratch_use use(stock);
    stock.limit = 4096;
    const size_t quarter = stock.limit / 4;
    const void* newest = nullptr;
    {
        std::vector<scratch_buffer<uint8_t>> held;
        for (int k = 0; k < 6; k++)
            held.emplace_back(stock, quarter);
        newest = held.back().data();
    }   // given back oldest first: the last four stay
    EXPECT_EQ(stock.held, 4 * quarter);
    EXPECT_EQ(stock.blocks.size(), 4u);
    EXPECT_EQ(static_cast<const void*>(stock.blocks.back().data.get()), newest);
    {
        scratch_buffer<uint8_t> too_big(stock, stock.limit + 1);
    }
    EXPECT_EQ(stock.held, 4 * quarter);   // a block beyond the limit is never kept
}

TEST(ScratchStock, MovedBufferGivesItsBlockBackOnce)
{
    scratch_stock stock;
    const scratch_use use(stock);
    {
        scratch_buffer<int32_t> a(stock, 16);
        scratch_buffer<int32_t> b = std::move(a);
        scratch_buffer<int32_t> c;
        c = std::move(b);
        EXPECT_TRUE(a.empty());
        EXPECT_TRUE(b.empty());
        EXPECT_FALSE(c.empty());
    }
    EXPECT_EQ(stock.blocks.size(), 1u);
    EXPECT_EQ(stock.held, 64u);
}

TEST(ScratchStock, NothingOutlivesTheLastReconstruction)
{
    scratch_stock stock;
    {
        scratch_buffer<int32_t> alone(stock, 256);
    }
    EXPECT_TRUE(stock.blocks.empty());      // no reconstruction under way: freed at once
    {
        const scratch_use first(stock);
        {
            const scratch_use second(stock);
            scratch_buffer<int32_t> a(stock, 256);
        }
        EXPECT_EQ(stock.held, 1024u);       // kept for the reconstruction still under way
        scratch_buffer<int32_t> b(stock, 256);
        EXPECT_EQ(stock.held, 0u);
    }
    EXPECT_TRUE(stock.blocks.empty());
    EXPECT_EQ(stock.held, 0u);
    EXPECT_EQ(stock.users, 0);
}

} // namespace
