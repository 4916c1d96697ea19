// The file set: chunk names from the last two characters of the path,
// contiguous numbering, at most 100 files.
#include "container/chunks.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

void touch(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(path.c_str(), f);
    std::fclose(f);
}

// The path the file at position k of a set was opened from, by its content.
std::string content_of(const byte_source& f)
{
    char buf[512] = {};
    int64_t n = source_read(f, 0, buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(FileSet, GapEndsTheSet)
{
    scratch_dir dir;
    touch(dir.file("A.RVF"));
    touch(dir.file("A.R00"));
    touch(dir.file("A.R02"));
    rvf_file_set set;
    ASSERT_TRUE(load_chunks(dir.file("A.RVF").c_str(), &set));
    ASSERT_EQ(set.count(), 2);
    EXPECT_EQ(content_of(set.files[0]), dir.file("A.RVF"));
    EXPECT_EQ(content_of(set.files[1]), dir.file("A.R00"));
    EXPECT_EQ(set.paths, (std::vector<std::string>{dir.file("A.RVF"), dir.file("A.R00")}));
}

TEST(FileSet, HundredFilesAndNoR99)
{
    scratch_dir dir;
    std::string main = dir.file("B.RVF");
    touch(main);
    for (size_t k = 1; k <= 100; k++)  // B.R00 .. B.R99
        touch(rvfw_chunk_path(main, k));
    rvf_file_set set;
    ASSERT_TRUE(load_chunks(main.c_str(), &set));
    ASSERT_EQ(set.count(), 100);
    EXPECT_EQ(content_of(set.files[99]), dir.file("B.R98"));
    EXPECT_EQ(set.paths[99], dir.file("B.R98"));
}

TEST(FileSet, LowerCaseNameKeepsItsLetters)
{
    scratch_dir dir;
    touch(dir.file("clip.rvf"));
    touch(dir.file("clip.r00"));
    touch(dir.file("clip.R01"));
    rvf_file_set set;
    ASSERT_TRUE(load_chunks(dir.file("clip.rvf").c_str(), &set));
    EXPECT_EQ(set.count(), 2);
    EXPECT_EQ(content_of(set.files[1]), dir.file("clip.r00"));
}

TEST(FileSet, MissingContainerFails)
{
    scratch_dir dir;
    std::string path = dir.file("none.RVF");
    rvf_file_set set;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_chunks(path.c_str(), &set));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_chunks: fopen('" + path + "') error: No such file or directory\n");
    EXPECT_EQ(set.count(), 0);
}

// The set owns its descriptors: they close when it goes, and a set moved
// elsewhere hands them over instead of closing them twice.
TEST(FileSet, ClosesItsFilesWhenDropped)
{
    scratch_dir dir;
    touch(dir.file("C.RVF"));
    touch(dir.file("C.R00"));
    touch(dir.file("C.R01"));
    size_t before = open_descriptors();
    {
        rvf_file_set set;
        ASSERT_TRUE(load_chunks(dir.file("C.RVF").c_str(), &set));
        EXPECT_EQ(open_descriptors(), before + 3);
        rvf_file_set moved = std::move(set);
        EXPECT_EQ(set.count(), 0);
        EXPECT_EQ(open_descriptors(), before + 3);
        EXPECT_EQ(content_of(moved.files[2]), dir.file("C.R01"));
        ASSERT_TRUE(load_chunks(dir.file("C.RVF").c_str(), &moved));  // reloading closes the old set
        EXPECT_EQ(open_descriptors(), before + 3);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
