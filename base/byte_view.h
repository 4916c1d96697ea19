// A bounds-checked view of bytes read from an input file. Every parser reads
// through it: an access outside the view fails instead of reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct byte_view {
    const uint8_t* data = nullptr;
    size_t size = 0;

    bool has(size_t offset, size_t length) const
    {
        return offset <= size && length <= size - offset;
    }

    // Copies `length` bytes at `offset` into `out`; false (and nothing copied)
    // when the range is outside the view.
    bool copy(size_t offset, void* out, size_t length) const
    {
        if (!has(offset, length))
            return false;
        if (length)
            std::memcpy(out, data + offset, length);
        return true;
    }

    // Little-endian integer (the machine is little-endian, as the format).
    template <typename T>
    bool get(size_t offset, T& out) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return copy(offset, &out, sizeof(T));
    }

    // The bytes from `offset` to `offset + length`, clipped to the view.
    byte_view sub(size_t offset, size_t length = SIZE_MAX) const
    {
        if (offset >= size)
            return {data + size, 0};
        size_t left = size - offset;
        return {data + offset, length < left ? length : left};
    }

    uint8_t at_or(size_t offset, uint8_t fallback) const
    {
        return offset < size ? data[offset] : fallback;
    }
};
