// Building the index: what a walk of the file set indexes, and in which order.
#include "container/chunks.h"
#include "container/frame_index.h"
#include "tests/container/container_fixture.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using entry_tuple = std::tuple<int, int, uint64_t>;  // file_number, kind, offset

// Writes the recording to disk, loads its chunks, builds the index and returns the entries in
// index order. A failed load or a null index also gives an empty vector, but fails an expectation
// first, so a caller that expects no entries can still tell the cases apart.
std::vector<entry_tuple> index_entries(const rvfw_recording& rec, std::string* messages = nullptr)
{
    recording_on_disk disk(rec);
    rvf_file_set set;
    EXPECT_TRUE(load_chunks(disk.path.c_str(), &set));
    if (set.files.empty())
        return {};
    // The capture starts after load_chunks, so messages holds what was printed while the index was
    // built.
    testing::internal::CaptureStderr();
    xref_ptr xref(make_index(set.sources()));
    std::string err = testing::internal::GetCapturedStderr();
    if (messages)
        *messages = err;
    EXPECT_NE(xref, nullptr);
    if (!xref)
        return {};
    // A 24-byte header and 12 bytes per entry: five entries make 84 bytes.
    EXPECT_EQ(xref->header.block_size, 24 + 12 * xref->entry_count);
    EXPECT_TRUE(rvf_tag_is(xref->header.block_type, "XREF"));
    std::vector<entry_tuple> out;
    for (const rvf_xref_entry& e : entries_of(xref.get())) {
        EXPECT_EQ(e.zero, 0);
        out.emplace_back(int{e.file_number}, int{e.kind}, uint64_t{e.offset});
    }
    return out;
}

// The blocks are written in another order than their timestamps 20, 10, 15 and 5 sort. The NULL
// block gets no entry, but its 100 bytes still count in the walk: 92 + 100 puts the AUDF block at
// 192.
TEST(MakeIndex, SortsByTimestampAndSkipsNull)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));                          // at 0
    rvfw_add(rec, 0, rvfw_vidf(20, 0, rvfw_bytes(8)));                  // at 52, 40 bytes
    rvfw_add(rec, 0, rvfw_null(100));                                   // at 92
    rvfw_add(rec, 0, rvfw_audf(10, rvfw_bytes(4)));                     // at 192, 28 bytes
    rvfw_add(rec, 0, rvfw_block("ABCD", 15, rvfw_bytes(4)));            // at 220, 20 bytes
    rvfw_add(rec, 0, rvfw_rawi(5, 8, 2, 14));                           // at 240
    EXPECT_EQ(index_entries(rec), (std::vector<entry_tuple>{
                                      {0, 0, 0}, {0, 0, 240}, {0, 2, 192}, {0, 0, 220}, {0, 1, 52}}));
}

// The first timestamp is 2^64 - 16; compared as a signed number it would be -16 and sort before
// the other frames. Of the two frames at 100, the one in the main file stays ahead of the one in
// the chunk.
TEST(MakeIndex, TimestampsCompareUnsignedAndTiesKeepFileOrder)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rvfw_add(rec, 0, rvfw_vidf(0xFFFFFFFFFFFFFFF0ull, 0, {}));  // at 52: sorts last
    rvfw_add(rec, 0, rvfw_vidf(100, 1, {}));                     // at 84
    rvfw_add(rec, 1, rvfw_file_header(1, 7));
    rvfw_add(rec, 1, rvfw_vidf(100, 2, {}));                     // equal timestamp in R00, at 52
    rvfw_add(rec, 1, rvfw_vidf(50, 3, {}));                      // earlier than all main-file frames
    EXPECT_EQ(index_entries(rec), (std::vector<entry_tuple>{
                                      {0, 0, 0}, {1, 0, 0}, {1, 1, 84}, {0, 1, 84}, {1, 1, 52}, {0, 1, 52}}));
}

struct size_case {
    uint32_t size;
    std::vector<entry_tuple> expected;
    std::string message;
};

class MakeIndexBlockSize : public testing::TestWithParam<size_case> {};

TEST_P(MakeIndexBlockSize, EndsTheWalkOutsideTheRange)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rvfw_bytes odd = rvfw_block("TEST", 1);  // 16 bytes at 52
    // Changes the size field alone; the block keeps its 16 bytes. With size 16 the walk goes on at
    // 52 + 16 = 68 and finds the frame; with 0x40000000 it lands past the end of the file.
    rvfw_set_block_size(odd, GetParam().size);
    rvfw_add(rec, 0, odd);
    rvfw_add(rec, 0, rvfw_vidf(2, 0, {}));   // at 68, reached only when the size is 16
    std::string messages;
    EXPECT_EQ(index_entries(rec, &messages), GetParam().expected);
    EXPECT_EQ(messages, GetParam().message);
}

// Both limits are tried from either side: 15 and 16, then 0x40000000 and one more. Offset 0x34 in
// the messages is 52, where the odd block starts.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MakeIndexBlockSize,
    testing::Values(size_case{15, {{0, 0, 0}}, "make_index: Invalid header size: 15 bytes at 0x00000034\n"},
                    size_case{16, {{0, 0, 0}, {0, 0, 52}, {0, 1, 68}}, ""},
                    // A body cut short by the end of the file still gets its entry.
                    size_case{0x40000000, {{0, 0, 0}, {0, 0, 52}}, ""},
                    size_case{0x40000001, {{0, 0, 0}},
                              "make_index: Invalid header size: 1073741825 bytes at 0x00000034\n"},
                    size_case{0, {{0, 0, 0}}, "make_index: Invalid header size: 0 bytes at 0x00000034\n"}));

// A foreign group id drops the chunk with its header, prints nothing and does not end the walk:
// the third file is still indexed, under number 2.
TEST(MakeIndex, ChunkOfAnotherRecordingContributesNothing)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rvfw_add(rec, 0, rvfw_vidf(10, 0, {}));
    rvfw_add(rec, 1, rvfw_file_header(1, 8));   // foreign group id
    rvfw_add(rec, 1, rvfw_vidf(20, 1, {}));
    rvfw_add(rec, 2, rvfw_file_header(2, 7));   // the recording again
    rvfw_add(rec, 2, rvfw_vidf(30, 2, {}));
    std::string messages;
    EXPECT_EQ(index_entries(rec, &messages),
              (std::vector<entry_tuple>{{0, 0, 0}, {2, 0, 0}, {0, 1, 52}, {2, 1, 52}}));
    EXPECT_EQ(messages, "");
}

// The file number of an entry is the position in the set, not the number in the file's header: R00
// states 0 and is indexed as 1.
TEST(MakeIndex, ChunkWithFileNumberZeroSetsTheGroup)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rvfw_add(rec, 1, rvfw_file_header(0, 9));   // R00 claims to be a main file
    rvfw_add(rec, 1, rvfw_vidf(20, 1, {}));
    rvfw_add(rec, 2, rvfw_file_header(2, 9));   // matches R00, not the main file
    rvfw_add(rec, 3, rvfw_file_header(3, 7));   // matches the main file only
    EXPECT_EQ(index_entries(rec), (std::vector<entry_tuple>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 52}}));
}

// The index must exist but be empty: a null one would fail inside index_entries.
TEST(MakeIndex, MainFileWithChunkNumberIndexesNothing)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(3, 5));
    rvfw_add(rec, 0, rvfw_vidf(20, 1, {}));
    EXPECT_EQ(index_entries(rec), std::vector<entry_tuple>{});
}

// The ten bytes after the frame are fewer than the 16 of a block header, so there is no size to
// judge and no message to print.
TEST(MakeIndex, CutHeaderEndsTheFileQuietly)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rvfw_add(rec, 0, rvfw_vidf(20, 1, {}));
    rec.files[0].resize(rec.files[0].size() + 10, 0xAA);  // 10 bytes of a next header
    std::string messages;
    EXPECT_EQ(index_entries(rec, &messages), (std::vector<entry_tuple>{{0, 0, 0}, {0, 1, 52}}));
    EXPECT_EQ(messages, "");
}

}  // namespace
