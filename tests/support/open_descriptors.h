// How many descriptors the test process has open, from /proc/self/fd (the
// listing's own descriptor included), for tests that a file set or a table
// of recordings closes what it opened.
#pragma once

#include <cstddef>

size_t open_descriptors();
