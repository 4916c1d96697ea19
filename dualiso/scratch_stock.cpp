/*
 * Recycles memory blocks by exact byte size under the stock's lock. A block leaves the list while
 * a buffer owns it, so `held` counts idle blocks alone. Blocks returned when no scratch_use is
 * alive are freed rather than kept.
 */
#include "dualiso/scratch_stock.h"

#include "base/sys_lock.h"

#include <new>
#include <utility>

std::unique_ptr<unsigned char[]> scratch_take(scratch_stock& stock, size_t bytes)
{
    sys_lock_guard guard(stock.lock);
    // Newest first; testing before the decrement ends the unsigned count at zero, also for an
    // empty list.
    for (size_t k = stock.blocks.size(); k-- > 0;) {
        if (stock.blocks[k].bytes != bytes)
            continue;
        std::unique_ptr<unsigned char[]> data = std::move(stock.blocks[k].data);
        stock.blocks.erase(stock.blocks.begin() + static_cast<ptrdiff_t>(k));
        stock.held -= bytes;
        return data;
    }
    return nullptr;
}

void scratch_give_back(scratch_stock& stock, scratch_stock::block block)
{
    // Declared before the guard, so destroyed after it: the evicted memory is freed with the lock
    // released.
    std::vector<scratch_stock::block> freed;
    sys_lock_guard guard(stock.lock);
    if (block.bytes > stock.limit || stock.users == 0)
        return;                     // freed here, as it goes
    // With a limit of 100, blocks of 40 and 50 held and 30 arriving, only the 40 goes, as 50 + 30
    // fits.
    while (!stock.blocks.empty() && stock.held + block.bytes > stock.limit) {
        stock.held -= stock.blocks.front().bytes;
        try {
            freed.push_back(std::move(stock.blocks.front()));
        } catch (const std::bad_alloc&) {
        }
        stock.blocks.erase(stock.blocks.begin());
    }
    try {
        stock.blocks.push_back(std::move(block));
        stock.held += stock.blocks.back().bytes;
    } catch (const std::bad_alloc&) {
        // Not kept: freed as it goes.
    }
}

scratch_use::scratch_use(scratch_stock& s) : stock(s)
{
    sys_lock_guard guard(stock.lock);
    stock.users++;
}

scratch_use::~scratch_use()
{
    std::vector<scratch_stock::block> freed;
    sys_lock_guard guard(stock.lock);
    if (--stock.users > 0)
        return;
    freed.swap(stock.blocks);       // freed once the lock is let go
    stock.held = 0;
}
