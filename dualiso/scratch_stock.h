// Working buffers of the full reconstruction kept from frame to frame. A
// frame takes about a dozen buffers of its own size; memory fresh from the
// system costs a page fault for every 4 KiB on first use, which would be
// paid again for every frame. Finished frames give their buffers back to
// the mount's stock, which keeps up to its limit (`scratch_stock_limit`
// bytes unless set otherwise) of them while another reconstruction is under
// way, and frees them all when the last one ends: a buffer outlives its
// frame only to serve a frame already being made, never past playback,
// and memory no frame holds is back with the system, as without the stock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

constexpr size_t scratch_stock_limit = size_t{512} << 20;

struct scratch_stock {
    struct block {
        size_t bytes = 0;
        std::unique_ptr<unsigned char[]> data;
    };
    std::mutex lock;                // taken through sys_lock_guard
    std::vector<block> blocks;      // oldest first
    size_t held = 0;                // bytes in `blocks`
    size_t limit = scratch_stock_limit;
    int users = 0;                  // reconstructions under way
};

// A reconstruction under way: the stock keeps what is given back only while
// one is; the last one to end frees it.
struct scratch_use {
    scratch_stock& stock;
    explicit scratch_use(scratch_stock& s);
    ~scratch_use();
    scratch_use(const scratch_use&) = delete;
    scratch_use& operator=(const scratch_use&) = delete;
};

// A buffer of `count` values of T, uninitialised, from the stock (a block
// of exactly its size given back earlier) or new; given back when it goes.
// Throws std::bad_alloc when it cannot be had.
template <typename T>
struct scratch_buffer {
    scratch_stock* stock = nullptr;
    scratch_stock::block held;

    scratch_buffer() = default;
    scratch_buffer(scratch_stock& from, size_t count);
    scratch_buffer(scratch_buffer&& other) noexcept = default;
    scratch_buffer& operator=(scratch_buffer&& other) noexcept;
    ~scratch_buffer();

    T* data() const { return reinterpret_cast<T*>(held.data.get()); }
    T& operator[](size_t i) const { return data()[i]; }
    bool empty() const { return held.data == nullptr; }
};

// The stock's side: a block of `bytes` taken out (null when it holds none),
// and a block put back, the oldest ones freed beyond the limit.
std::unique_ptr<unsigned char[]> scratch_take(scratch_stock& stock, size_t bytes);
void scratch_give_back(scratch_stock& stock, scratch_stock::block block);

template <typename T>
scratch_buffer<T>::scratch_buffer(scratch_stock& from, size_t count) : stock(&from)
{
    held.bytes = count * sizeof(T);
    held.data = scratch_take(from, held.bytes);
    if (!held.data)
        held.data.reset(new unsigned char[held.bytes]);
}

template <typename T>
scratch_buffer<T>& scratch_buffer<T>::operator=(scratch_buffer&& other) noexcept
{
    if (this != &other) {
        if (stock && held.data)
            scratch_give_back(*stock, std::move(held));
        stock = other.stock;
        held = std::move(other.held);
        other.stock = nullptr;
    }
    return *this;
}

template <typename T>
scratch_buffer<T>::~scratch_buffer()
{
    if (stock && held.data)
        scratch_give_back(*stock, std::move(held));
}
