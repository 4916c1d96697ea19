// Percent-encoding as the web interface reads and writes it: decoding of
// request paths and form values, and encoding of the names placed into
// links, one path segment at a time.
#pragma once

#include "base/byte_view.h"

#include <string>
#include <string_view>

// Appends the decoded bytes of `text` to `out`: "%" with two hexadecimal
// digits stands for that byte; with `plus_is_space` (form values) "+" stands
// for a space. A "%" without two digits after it is kept as it is.
void url_decode(byte_view text, bool plus_is_space, std::string* out);

// `path` with every byte of each segment percent-encoded except the
// unreserved characters (letters, digits, "-", ".", "_", "~"); the "/"
// between segments stays. A name such as "javascript:x", "a?b" or "#1"
// becomes a plain relative link to itself.
std::string url_encode_path(std::string_view path);

// Appends `text` to `out` with every byte for which `keep` is false written
// as %XX (upper-case hex).
void percent_encode(std::string_view text, bool (*keep)(unsigned char), std::string* out);
