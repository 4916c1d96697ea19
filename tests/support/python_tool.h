// Runs one of the project's Python tools (tools/NAME.py) with Debian's
// python3, for the tests whose frames are made from real photos.
#pragma once

#include <string>

// Runs tools/`script` with `args` (already quoted as the shell needs) and
// returns true when it exited with status 0; its standard output goes to
// *out, and a description of the failure to *error.
bool run_python_tool(const std::string& script, const std::string& args, std::string* out,
                     std::string* error);
