// Index files that do not belong to the recording beside them: one copied
// from another recording, and one left from a main file since replaced. Such
// an index is sound in itself and points inside the files, so only its header
// block tells it apart; it must be rebuilt, never used to find frames.
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "tests/container/container_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace {

rvfw_clip_options clip(uint32_t frames, uint64_t group_id, uint32_t frame_space)
{
    rvfw_clip_options o;
    o.width = 16;
    o.height = 8;
    o.frames = frames;
    o.group_id = group_id;
    o.frame_space = frame_space;
    return o;
}

void set_mtime(const std::string& path, time_t t)
{
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

ino_t inode_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
}

struct foreign_case {
    const char* name;
    uint64_t other_group;       // group id of the recording the index was built from
    uint32_t other_frames;
    uint32_t other_frame_space;
};

class ForeignIndex : public testing::TestWithParam<foreign_case> {};

// The foreign index is newer than the recording, lists as many files and
// only offsets inside them: every check but the header's would pass it. (An
// index of the same group id is this recording's, as far as anything can
// tell.)
TEST_P(ForeignIndex, IsRebuiltForTheRecordingAtHand)
{
    const foreign_case& c = GetParam();
    recording_on_disk own(rvfw_clip(clip(6, 0x1111, 0)));
    recording_on_disk other(rvfw_clip(clip(c.other_frames, c.other_group, c.other_frame_space)));
    ASSERT_EQ(count_frames(own.path.c_str()), 6u);
    const std::vector<uint8_t> own_index = read_file(own.index_path);
    ASSERT_EQ(count_frames(other.path.c_str()), c.other_frames);
    const std::vector<uint8_t> foreign = read_file(other.index_path);
    ASSERT_NE(foreign, own_index);

    write_file(own.index_path, foreign);
    set_mtime(own.path, 1000000000);  // the recording is older than the index
    EXPECT_EQ(count_frames(own.path.c_str()), 6u);
    frame_headers fh;
    ASSERT_EQ(rvf_get_frame_headers(own.path.c_str(), 5, &fh), 1);
    EXPECT_EQ(fh.vidf.frame_number, 5u);
    EXPECT_EQ(fh.file_header.group_id, 0x1111u);
    EXPECT_EQ(read_file(own.index_path), own_index);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignIndex,
    testing::Values(
        // Frames of the same size at other places: the offsets land inside blocks.
        foreign_case{"OtherRecordingWithFiller", 0x2222, 3, 200},
        // Same layout, fewer frames: every offset is a block of the right kind.
        foreign_case{"OtherRecordingOfTheSameLayout", 0x2222, 4, 0}),
    [](const testing::TestParamInfo<foreign_case>& row) { return std::string(row.param.name); });

// The header comparison must not turn a sound index into one rebuilt on
// every lookup; a main file too short for a whole header block included.
struct reuse_case {
    const char* name;
    rvfw_recording rec;
};

class OwnIndex : public testing::TestWithParam<reuse_case> {};

TEST_P(OwnIndex, IsReusedAsItIs)
{
    recording_on_disk disk(GetParam().rec);
    std::free(rvf_lookup_index(disk.path.c_str()));
    ino_t first = inode_of(disk.index_path);
    set_mtime(disk.path, 1000000000);
    for (int i = 0; i < 3; i++)
        std::free(rvf_lookup_index(disk.path.c_str()));
    EXPECT_EQ(inode_of(disk.index_path), first);
}

rvfw_recording short_main_file()
{
    rvfw_recording rec;
    rvfw_bytes header = rvfw_record_bytes(rvfw_file_header(0, 9));
    header.resize(40);
    rvfw_set_block_size(header, 40);
    rvfw_add(rec, 0, header);
    return rec;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnIndex,
    testing::Values(reuse_case{"Chunked", [] {
                        rvfw_clip_options o = clip(5, 0x3333, 0);
                        o.files = 3;
                        return rvfw_clip(o);
                    }()},
                    reuse_case{"MainFileShorterThanAHeader", short_main_file()}),
    [](const testing::TestParamInfo<reuse_case>& row) { return std::string(row.param.name); });

}  // namespace
