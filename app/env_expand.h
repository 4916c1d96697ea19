#pragma once

#include <string>

// Expands %NAME% references from the process environment; a name that is not
// set stays as written. False when the result is longer than a path may be.
bool expand_env_refs(const std::string& text, std::string& out);
