// The kernel's read-ahead window of this mount. A FUSE mount starts with the
// kernel's default of 128 KiB, so buffered reads reach the file system in
// 128 KiB requests whatever the client asks for; the window is a property of
// the mount's backing device, which root may set to the 1 MiB that one FUSE
// request can carry, once the kernel has the answer to the library's first
// request (that answer sets the window too). A process without that right
// keeps the default.
#pragma once

#include <string>

// The "major:minor" of the newest mount at `mountpoint` in a mountinfo text
// (octal escapes in paths undone); empty when there is none.
[[nodiscard]] std::string mount_device_of(const std::string& mountinfo, const std::string& mountpoint);

// Sets the window of the mount at the absolute path `mountpoint` to `kib`;
// false when it cannot (not root, no such mount).
bool widen_read_ahead(const char* mountpoint, unsigned kib);
