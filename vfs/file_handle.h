// What the handle of an open file holds: a real file's descriptor, opened
// once in open or create and used by every read, write, sync and truncate of
// that handle until its release, or a generated file (a pointer into the
// mount's table of open generated files). A descriptor is stored as
// 2 × fd + 1, so the two never look alike (pointers are even); 0 is a handle
// that holds nothing.
#pragma once

#include "render/generated_file.h"

#include <cstdint>

inline uint64_t real_file_handle(int fd)
{
    return (static_cast<uint64_t>(fd) << 1) | 1;
}

inline bool handle_is_real(uint64_t fh)
{
    return (fh & 1) != 0;
}

inline int handle_fd(uint64_t fh)
{
    return static_cast<int>(fh >> 1);
}

inline const generated_file* handle_generated(uint64_t fh)
{
    return fh != 0 && !handle_is_real(fh) ? reinterpret_cast<const generated_file*>(fh) : nullptr;
}
