// The path helpers hand out heap texts released with std::free; a heap_text
// owns one and releases it on every path out of a function.
#pragma once

#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;
