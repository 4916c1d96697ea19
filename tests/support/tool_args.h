// Small pieces shared by the command-line tools: a FILE owner and strict
// parsing of integer arguments.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The whole of `text` as a decimal integer in [lo, hi].
inline bool parse_int(const char* text, long lo, long hi, int& out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}
