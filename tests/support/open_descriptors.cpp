/*
 * Counts the /proc/self/fd entries whose names do not start with a dot.
 */
#include "tests/support/open_descriptors.h"

#include <dirent.h>

size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
