// The user a request is served for. The file-system layer names the caller
// of each operation on its thread for as long as the operation runs; work
// done for that request (opening a recording, holding a descriptor) is
// counted against that user's share. Outside any request (the web thread,
// the render workers) the user is the process's own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace request_user_detail {
inline thread_local bool named = false;
inline thread_local uid_t user = 0;
inline thread_local pid_t thread = 0;
}  // namespace request_user_detail

[[nodiscard]] inline uid_t request_user()
{
    return request_user_detail::named ? request_user_detail::user : geteuid();
}

// The thread that made the request (its id, as the kernel tells it), 0
// outside any request or where the layer did not name it.
[[nodiscard]] inline pid_t request_thread()
{
    return request_user_detail::named ? request_user_detail::thread : 0;
}

// Scoped: names the caller of the operation running on this thread.
struct request_user_scope {
    bool outer_named;
    uid_t outer_user;
    pid_t outer_thread;
    explicit request_user_scope(uid_t user, pid_t thread = 0)
        : outer_named(request_user_detail::named), outer_user(request_user_detail::user),
          outer_thread(request_user_detail::thread)
    {
        request_user_detail::named = true;
        request_user_detail::user = user;
        request_user_detail::thread = thread;
    }
    ~request_user_scope()
    {
        request_user_detail::named = outer_named;
        request_user_detail::user = outer_user;
        request_user_detail::thread = outer_thread;
    }
    request_user_scope(const request_user_scope&) = delete;
    request_user_scope& operator=(const request_user_scope&) = delete;
};
