#pragma once

struct recording;

// The text of every DEBG block of the recording in index order, concatenated
// and zero-terminated, as a heap text the caller releases with std::free;
// nullptr when the recording has none or cannot be read.
char* rvf_read_debug_log(const recording& rec);

// The same for the recording at `container_path`, opened for this one call.
char* rvf_read_debug_log(const char* container_path);
