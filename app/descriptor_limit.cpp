/*
 * Tries to lift the soft descriptor limit to the hard one and returns a finite count: 1024 when
 * unreadable, 1048576 when unlimited, otherwise the soft limit.
 */
#include "app/descriptor_limit.h"

#include <sys/resource.h>

size_t raise_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return static_cast<size_t>(1) << 20;
    return static_cast<size_t>(limit.rlim_cur);
}
