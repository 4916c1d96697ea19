// Building the index: what a walk of the file set indexes, and in which order.
#include "container/chunks.h"
#include "container/frame_index.h"
#include "tests/container/container_fixture.h"

#include "container/recording.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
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

INSTANTIATE_TEST_SUITE_P(
    Sizes, MakeIndexBlockSize,
    testing::Values(size_case{15, {{0, 0, 0}}, "make_index: Invalid header size: 15 bytes at 0x00000034\n"},
                    size_case{16, {{0, 0, 0}, {0, 0, 52}, {0, 1, 68}}, ""},
                    // A body cut short by the end of the file still gets its entry.
                    size_case{0x40000000, {{0, 0, 0}, {0, 0, 52}}, ""},
                    size_case{0x40000001, {{0, 0, 0}},
                              "make_index: Invalid header size: 1073741825 bytes at 0x00000034\n"},
                    size_case{0, {{0, 0, 0}}, "make_index: Invalid header size: 0 bytes at 0x00000034\n"}),
    [](const testing::TestParamInfo<size_case>& row) { return row_name(row.param.size); });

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

// What this process has read so far: read calls and bytes, from the
// kernel's accounting.
struct io_counts {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

io_counts io_now()
{
    io_counts io;
    std::FILE* f = std::fopen("/proc/self/io", "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return io;
    char key[32];
    unsigned long long value;
    while (std::fscanf(f, "%31s %llu", key, &value) == 2) {
        if (std::string(key) == "syscr:")
            io.calls = value;
        else if (std::string(key) == "rchar:")
            io.bytes = value;
    }
    std::fclose(f);
    return io;
}

std::vector<entry_tuple> tuples_of(const rvf_xref_header* xref)
{
    std::vector<entry_tuple> out;
    for (const rvf_xref_entry& e : entries_of(xref))
        out.emplace_back(int{e.file_number}, int{e.kind}, uint64_t{e.offset});
    return out;
}

// A file of 16-byte blocks, the smallest there are, after its file header:
// tagged ones (timestamps falling, so the sort reverses them) or NULL filler.
rvfw_recording small_blocks(size_t count, bool null_filler)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    rec.files[0].reserve(52 + 16 * count);
    for (size_t i = 0; i < count; i++)
        rvfw_add(rec, 0, null_filler ? rvfw_null(16) : rvfw_block("TICK", count - i));
    return rec;
}

struct walk_case {
    const char* name;
    rvfw_recording rec;
};

// Blocks of every size from 16 bytes to several pieces of the walk, in runs,
// of every kind, the file cut in the middle of its last block.
rvfw_recording mixed_blocks()
{
    std::mt19937 random(7);
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    const char* tags[] = {"VIDF", "AUDF", "NULL", "EXPO"};
    for (int run = 0; run < 60; run++) {
        uint32_t size = 16u << (random() % 15);  // 16 bytes to 256 KiB
        int blocks = 1 + static_cast<int>(random() % 30);
        for (int b = 0; b < blocks; b++) {
            uint32_t block_size = size + static_cast<uint32_t>(random() % 16);
            rvfw_bytes block = rvfw_block(tags[random() % 4], random() % 1000, rvfw_bytes(block_size - 16, 0x5A));
            rvfw_add(rec, 0, block);
        }
    }
    rvfw_add(rec, 0, rvfw_block("VIDF", 5, rvfw_bytes(100000, 1)));
    rec.files[0].resize(rec.files[0].size() - 50000);
    return rec;
}

// The walk of a file on disk gives the index that one read per block gives
// (the walk of the same bytes in memory reads each block on its own).
TEST(MakeIndexWalk, FileOnDiskGivesTheIndexOfOneReadPerBlock)
{
    std::vector<walk_case> cases;
    cases.push_back({"tagged 16-byte blocks", small_blocks(50000, false)});
    cases.push_back({"NULL filler", small_blocks(50000, true)});
    cases.push_back({"mixed sizes", mixed_blocks()});
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_on_disk disk(c.rec);
        rvf_file_set set;
        ASSERT_TRUE(load_chunks(disk.path.c_str(), &set));
        xref_ptr from_disk(make_index(set.sources()));
        byte_source memory = byte_source_of_memory(c.rec.files[0].data(), c.rec.files[0].size());
        xref_ptr from_memory(make_index(std::span<const byte_source>(&memory, 1)));
        ASSERT_NE(from_disk, nullptr);
        ASSERT_NE(from_memory, nullptr);
        ASSERT_EQ(from_disk->header.block_size, from_memory->header.block_size);
        EXPECT_EQ(std::memcmp(from_disk.get(), from_memory.get(), from_disk->header.block_size), 0);
    }
    // And the entries are the blocks', in time order: the file header first,
    // then the tagged blocks from the last one back.
    xref_ptr tagged;
    {
        rvfw_recording rec = small_blocks(1000, false);
        recording_on_disk disk(rec);
        rvf_file_set set;
        ASSERT_TRUE(load_chunks(disk.path.c_str(), &set));
        tagged.reset(make_index(set.sources()));
    }
    ASSERT_NE(tagged, nullptr);
    std::vector<entry_tuple> expected{{0, 0, 0}};
    for (size_t i = 1000; i-- > 0;)
        expected.emplace_back(0, 0, 52 + 16 * i);
    EXPECT_EQ(tuples_of(tagged.get()), expected);
}

// A file of 16-byte blocks is read in large pieces: a few reads per
// megabyte, not one per block.
TEST(MakeIndexWalk, SmallBlocksCostFewReads)
{
    for (bool null_filler : {false, true}) {
        SCOPED_TRACE(null_filler ? "NULL filler" : "tagged blocks");
        const size_t blocks = 1 << 16;  // 1 MiB of them
        recording_on_disk disk(small_blocks(blocks, null_filler));
        rvf_file_set set;
        ASSERT_TRUE(load_chunks(disk.path.c_str(), &set));
        io_counts before = io_now();
        xref_ptr xref(make_index(set.sources()));
        io_counts after = io_now();
        ASSERT_NE(xref, nullptr);
        EXPECT_EQ(xref->entry_count, null_filler ? 1u : blocks + 1);
        EXPECT_LT(after.calls - before.calls, 64u);
        EXPECT_LT(after.bytes - before.bytes, 2 * (52 + 16 * blocks));
    }
}

// Opening a recording that has no frame and no index builds its index once:
// the walk reads the file once, not twice. An index file that lists no
// frame is still replaced once by a fresh build.
TEST(MakeIndexWalk, ZeroFrameRecordingIsIndexedOnce)
{
    const size_t blocks = 1 << 16;
    const uint64_t file_size = 52 + 16 * blocks;
    recording_on_disk disk(small_blocks(blocks, true));
    io_counts before = io_now();
    recording_ref first = recording_open(disk.path.c_str());
    io_counts after = io_now();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->frame_count, 0u);
    EXPECT_GE(after.bytes - before.bytes, file_size);
    EXPECT_LT(after.bytes - before.bytes, file_size + file_size / 2);

    ASSERT_FALSE(read_file(disk.index_path).empty());
    before = io_now();
    recording_ref again = recording_open(disk.path.c_str());
    after = io_now();
    ASSERT_NE(again, nullptr);
    EXPECT_GE(after.bytes - before.bytes, file_size);
    EXPECT_LT(after.bytes - before.bytes, file_size + file_size / 2);
}

}  // namespace
