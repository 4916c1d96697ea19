/*
 * Formats printf-style messages onto the two standard streams.
 */
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>

void msg_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void msg_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // Output to a pipe or file is buffered; flushing lets progress show at once.
    std::fflush(stdout);
}
