// The descriptors the mount holds open for the files its users have open,
// counted per user. Each user may hold a share of the process's limit, so
// that one user's open files cannot use up the descriptors every other
// user's requests need; past the share, that user's opens answer EMFILE.
#pragma once

#include <cstddef>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>

struct descriptor_share {
    std::mutex lock;
    size_t per_user = 0;                       // 0: no bound (set at start)
    std::unordered_map<uid_t, size_t> held;    // descriptors (and reservations) per user
    std::unordered_map<int, uid_t> owners;     // the user each kept descriptor is counted for
};

// The share of a process whose descriptor limit is `limit`: a quarter of it.
[[nodiscard]] size_t descriptor_share_of_limit(size_t limit);

// Reserves one descriptor for `user` before it is opened: 0, or -EMFILE when
// the user holds the share already.
[[nodiscard]] int descriptor_reserve(descriptor_share& share, uid_t user);
// The reservation became the open descriptor `fd`, kept for a handle.
void descriptor_keep(descriptor_share& share, int fd, uid_t user);
// The reservation did not become a descriptor (the open failed).
void descriptor_unreserve(descriptor_share& share, uid_t user);
// The handle of `fd` is released; call before closing it (once closed, its
// number may be another handle's at once).
void descriptor_forget(descriptor_share& share, int fd);

// Descriptors counted for `user` now.
[[nodiscard]] size_t descriptors_held(descriptor_share& share, uid_t user);
