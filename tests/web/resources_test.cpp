// Loading the resource files: once per slot, and a message each time a
// missing file is asked for.
#include "web/resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The test runs in the directory it started in, the first place looked in.
struct file_in_working_dir {
    std::string name;
    explicit file_in_working_dir(const std::string& n, const std::string& text) : name(n)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    ~file_in_working_dir() { fs::remove(name); }
};

TEST(LoadResource, FillsTheSlotOnce)
{
    file_in_working_dir file("rvffs_resource_test.txt", std::string("abc\0def", 7));
    resource_slot slot;
    ASSERT_TRUE(load_resource(slot, file.name.c_str()));
    EXPECT_EQ(slot.text, std::string("abc\0def", 7));
    std::ofstream(file.name, std::ios::binary | std::ios::trunc) << "changed";
    ASSERT_TRUE(load_resource(slot, file.name.c_str()));
    EXPECT_EQ(slot.text, std::string("abc\0def", 7));
}

TEST(LoadResource, EmptyFileGivesAnEmptyText)
{
    file_in_working_dir file("rvffs_resource_empty.txt", "");
    resource_slot slot;
    ASSERT_TRUE(load_resource(slot, file.name.c_str()));
    EXPECT_TRUE(slot.loaded);
    EXPECT_EQ(slot.text, "");
}

TEST(LoadResource, MissingFileFailsWithItsMessageEachTime)
{
    fs::create_directory("rvffs_resource_dir.txt");
    resource_slot slot;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_resource(slot, "rvffs_no_such_resource.txt"));
    EXPECT_FALSE(load_resource(slot, "rvffs_no_such_resource.txt"));
    // A directory of that name is not the file.
    EXPECT_FALSE(load_resource(slot, "rvffs_resource_dir.txt"));
    // The message names the file and the directories tried, in their order:
    // the working directory, the binary's share directory (a build tree's
    // and an installed tree's), the configured prefix's.
    std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    std::string dirs = fs::current_path().string() + ":" + exe_dir + "/share/rvffs:" + exe_dir +
                       "/../share/rvffs:" + RVFFS_ASSET_INSTALL_DIR;
    std::string missing = "load_resource: fopen error: rvffs_no_such_resource.txt not found in " + dirs + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              missing + missing + "load_resource: fopen error: rvffs_resource_dir.txt not found in " + dirs + "\n");
    EXPECT_FALSE(slot.loaded);
    fs::remove("rvffs_resource_dir.txt");
}

}  // namespace
