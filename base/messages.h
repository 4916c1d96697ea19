// Every diagnostic of the system goes through these two helpers: errors and
// warnings to standard error, progress and findings of the image processing to
// standard output. Each message is one line that starts with the function's
// name and a colon, written with the exact texts the system documents.
#pragma once

__attribute__((format(printf, 1, 2))) void msg_error(const char* format, ...);
__attribute__((format(printf, 1, 2))) void msg_info(const char* format, ...);
