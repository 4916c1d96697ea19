// The file set of a recording: the main file NAME.RVF (position 0) and its
// contiguous chunks NAME.R00 .. NAME.R98 (positions 1 .. 99), all open
// read-only. Nothing is kept between calls: each consumer opens its own set.
#pragma once

#include <cstdio>

constexpr int RVF_MAX_FILES = 100;

// Opens the set; returns it with *count >= 1, or nullptr with *count 0 when
// the main file cannot be opened.
FILE** load_chunks(const char* container_path, int* count);

// Closes every file of the set and releases it.
void close_chunks(FILE** files, int count);
