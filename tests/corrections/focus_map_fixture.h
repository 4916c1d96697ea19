// Focus-pixel maps are looked up in the working directory: each test of them
// runs in a scratch directory of its own, with a map cache of its own.
#pragma once

#include "corrections/focus_pixels.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

class focus_map_test : public testing::Test {
protected:
    scratch_dir dir;
    std::filesystem::path old_cwd = std::filesystem::current_path();
    focus_map_cache maps;

    void SetUp() override { std::filesystem::current_path(dir.path); }
    void TearDown() override { std::filesystem::current_path(old_cwd); }
};
