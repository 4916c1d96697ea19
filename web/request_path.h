// The request target of an HTTP request as the endpoints see it. The HTTP
// library hands the target on as it arrived; here it is cut at the first "?"
// into path and query, and the path is URL-decoded and normalised: only "/"
// separates segments (as in the mounted tree, where a backslash is an
// ordinary character of a name), repeated separators collapse, "." segments
// drop and ".." removes the segment before it without ever climbing above
// "/". So a request path joined to the source directory never leaves it.
#pragma once

#include "base/byte_view.h"

#include <string>

struct request_target {
    byte_view path;         // the raw bytes before the first "?"
    byte_view query;        // the raw bytes after it
    bool has_query = false; // there was a "?"
};

request_target split_request_target(byte_view target);

// The normalised path of a raw request path: it starts with "/", its
// segments are joined by "/", and it ends with "/" when the raw path ended
// with a separator (or a "." or ".." segment) below the root. False when the
// decoded path holds a NUL byte; *out is then unspecified.
bool normalise_request_path(byte_view raw_path, std::string* out);
