// The page template: an HTML text with "%s" placeholders, filled by our own
// substitution (the template never goes to a printf-style function).
#pragma once

#include <string>
#include <string_view>

// Every "%s" of `text` is replaced by the next of `args` (by nothing once
// they run out), every "%%" by "%"; every other character is copied.
std::string fill_template(std::string_view text, const std::string_view* args, size_t count);
