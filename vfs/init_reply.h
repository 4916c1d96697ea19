// The answer to the kernel's first request (INIT), where the mount asks for
// what the kernel offers. The library (3.14) writes that answer itself and
// knows no flag beyond its own list; one a mount with -o direct_io needs is
// newer: with direct_io_allow_mmap, a file opened for direct I/O (reads of
// up to 1 MiB handed straight to the file system) may still be mapped
// shared, through the page cache. Without it, such a map fails with ENODEV.
//
// answer_init takes the INIT request off the device before the loop starts
// and lets the library answer it: straight to the device when there is
// nothing to add, otherwise into a pipe, after which it adds the flags the
// kernel offered and the mount wants and writes the answer to the device.
#pragma once

#include "base/byte_view.h"

#include <cstdint>
#include <vector>

struct fuse_session;

// Bits of the 64-bit INIT flags (the upper half travels as flags2).
inline constexpr uint64_t fuse_init_ext = 1ull << 30;
inline constexpr uint64_t fuse_direct_io_allow_mmap = 1ull << 36;

// The flags an INIT request offers (both halves), or 0 when `request` is not
// a whole INIT request.
[[nodiscard]] uint64_t init_request_flags(byte_view request);

// Adds `flags` (upper-half bits only) to a successful INIT answer of the
// extended form; false, and nothing changed, for any other message.
bool add_init_answer_flags(std::vector<uint8_t>& answer, uint64_t flags);

// Receives and answers the INIT request of `se`, adding those of `wanted`
// that the kernel offered. Returns the flags added (0 when none could be:
// the library's own answer then went to the kernel as it was), or -1 when no
// request could be received (the session is ending).
[[nodiscard]] int64_t answer_init(fuse_session* se, uint64_t wanted);
