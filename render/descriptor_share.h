// The descriptors the mount holds open for the files its users have open,
// counted per user. Each user may hold a share of the process's limit, so
// that one user's open files cannot use up the descriptors every other
// user's requests need; past the share, that user's opens answer EMFILE.
// A real file's handle holds one descriptor; an open generated file holds
// its recording, and so the descriptors of the recording's files, counted
// once per user however many of its files the user has open.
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
    // Per user: the handles that hold each recording (by its address).
    std::unordered_map<uid_t, std::unordered_map<const void*, size_t>> holders;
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

// An open generated file of `user` holds the recording `rec`, whose files
// take `count` descriptors: 0, or -EMFILE when the user holds the share
// already (a recording the user holds through another handle costs nothing).
[[nodiscard]] int descriptor_hold_recording(descriptor_share& share, uid_t user, const void* rec, size_t count);
// The handle is released.
void descriptor_drop_recording(descriptor_share& share, uid_t user, const void* rec, size_t count);

// Descriptors counted for `user` now.
[[nodiscard]] size_t descriptors_held(descriptor_share& share, uid_t user);
