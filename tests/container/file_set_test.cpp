// The file set: chunk names from the last two characters of the path,
// contiguous numbering, at most 100 files.
#include "container/chunks.h"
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
std::string content_of(FILE* f)
{
    char buf[512] = {};
    std::rewind(f);
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    return std::string(buf, n);
}

TEST(FileSet, GapEndsTheSet)
{
    scratch_dir dir;
    touch(dir.file("A.RVF"));
    touch(dir.file("A.R00"));
    touch(dir.file("A.R02"));
    int count = -1;
    FILE** files = load_chunks(dir.file("A.RVF").c_str(), &count);
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(content_of(files[0]), dir.file("A.RVF"));
    EXPECT_EQ(content_of(files[1]), dir.file("A.R00"));
    close_chunks(files, count);
}

TEST(FileSet, HundredFilesAndNoR99)
{
    scratch_dir dir;
    std::string main = dir.file("B.RVF");
    touch(main);
    for (size_t k = 1; k <= 100; k++)  // B.R00 .. B.R99
        touch(rvfw_chunk_path(main, k));
    int count = 0;
    FILE** files = load_chunks(main.c_str(), &count);
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(count, 100);
    EXPECT_EQ(content_of(files[99]), dir.file("B.R98"));
    close_chunks(files, count);
}

TEST(FileSet, LowerCaseNameKeepsItsLetters)
{
    scratch_dir dir;
    touch(dir.file("clip.rvf"));
    touch(dir.file("clip.r00"));
    touch(dir.file("clip.R01"));
    int count = 0;
    FILE** files = load_chunks(dir.file("clip.rvf").c_str(), &count);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(count, 2);
    close_chunks(files, count);
}

TEST(FileSet, MissingContainerFails)
{
    scratch_dir dir;
    std::string path = dir.file("none.RVF");
    int count = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_chunks(path.c_str(), &count), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_chunks: fopen('" + path + "') error: No such file or directory\n");
    EXPECT_EQ(count, 0);
}

TEST(FileSet, CloseRejectsFaultyParameters)
{
    scratch_dir dir;
    touch(dir.file("C.RVF"));
    int count = 0;
    FILE** files = load_chunks(dir.file("C.RVF").c_str(), &count);
    ASSERT_NE(files, nullptr);
    for (auto [set, n] : {std::pair{files, 0}, std::pair{files, 101}, std::pair{(FILE**)nullptr, 1}}) {
        testing::internal::CaptureStderr();
        close_chunks(set, n);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "close_chunks: faulty parameters\n");
    }
    close_chunks(files, count);
}

}  // namespace
