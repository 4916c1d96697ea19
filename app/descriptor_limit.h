// The process's descriptor limit, raised once at start.
#pragma once

#include <cstddef>

// Raises the soft limit on open descriptors to the hard one (open recordings
// keep their chunk files open, and every user's open files hold one each)
// and returns the limit now in force.
size_t raise_descriptor_limit();
