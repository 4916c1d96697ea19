// A temporary directory for one test, removed with everything in it when the
// scratch_dir goes out of scope.
#pragma once

#include <string>

struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    // path + "/" + name
    std::string file(const std::string& name) const;
};
