// Form variables of a query string or a form body: "name=value" pairs
// separated by "&", as browsers send them for
// application/x-www-form-urlencoded data.
#pragma once

#include "base/byte_view.h"

#include <cstddef>

constexpr size_t form_value_size = 100;

// Looks `name` up in `text`: the first pair whose name equals it, ignoring
// case. Its value is URL-decoded ("%XX" and "+" for a space) into `value`,
// zero-terminated, so at most 99 characters; a value that decodes to more is
// not taken (false, as if absent), so a cut value never reaches a setting.
bool find_form_var(byte_view text, const char* name, char (&value)[form_value_size]);
