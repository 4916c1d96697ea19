// The container tests run with a cache directory of their own: indexes that
// cannot be kept beside a test's recording go there, not into the home
// directory of whoever runs the tests.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class own_cache_home : public testing::Environment {
public:
    void SetUp() override
    {
        dir = std::make_unique<scratch_dir>();
        setenv("XDG_CACHE_HOME", dir->path.c_str(), 1);
    }
    void TearDown() override { dir.reset(); }

private:
    std::unique_ptr<scratch_dir> dir;
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new own_cache_home);

}  // namespace
