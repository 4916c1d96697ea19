// The file set of a recording held for the length of one call: opened with
// load_chunks, closed with close_chunks when it goes out of scope.
#pragma once

#include "container/chunks.h"

#include <cstdio>

struct open_set {
    int count = 0;
    FILE** files = nullptr;

    explicit open_set(const char* container_path) { files = load_chunks(container_path, &count); }
    ~open_set()
    {
        if (files)
            close_chunks(files, count);
    }
    open_set(const open_set&) = delete;
    open_set& operator=(const open_set&) = delete;
};
