// The index file: its name and layout, its reuse, and the index lookup that
// rebuilds a damaged, stale or unsavable index instead of trusting it.
#include "container/chunks.h"
#include "container/frame_headers.h"
#include "container/frame_index.h"
#include "container/index_file.h"
#include "tests/container/container_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace {

// Writes small synthetic recordings to a scratch directory, runs the index functions on them and
// checks the index file on disk, the frame counts and the headers that come back. Most tests do a
// first count to create the index, then alter the index, the recording or their times and owner,
// and look up again. A result equal to the recording shows that the index was rebuilt, while a
// result equal to a deliberately shortened index shows that it was reused. The byte positions used
// to damage an index rest on one layout: a 52-byte file header, a 24-byte XREF header, then
// 12-byte entries.
rvfw_clip_options small_clip(uint32_t frames = 5, size_t files = 1)
{
    rvfw_clip_options o;
    o.width = 16;
    o.height = 4;
    o.frames = frames;
    o.files = files;
    return o;
}

// Names beginning with a dot are skipped, which drops "." and "..". The rest is sorted because
// readdir gives no fixed order, so callers must write their expected lists in byte order:
// "A001.IDX", "A001.R00", "A001.RVF".
std::vector<std::string> directory_names(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets both the access and the modification time, in whole seconds. The assertion is fatal only to
// this helper: on failure it returns early and the calling test goes on.
void set_mtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(IndexFile, LayoutIsHeaderCopyThenXref)
{
    rvfw_recording rec = rvfw_clip(small_clip(3, 3));
    // Counts and a size the index must not copy.
    rvf_file_header main = rvfw_file_header(0, 0x1122334455667788ull, 0x81, 1, 24000, 1001);
    main.video_frame_count = 3;
    main.audio_frame_count = 9;
    // These bytes are nonzero because, unlike the counts, they are expected in the index header:
    // `expected` below starts as a copy of `main` and leaves them alone.
    std::memcpy(main.unused1, "\x01\x02\x03\x04\x05\x06", 6);
    rvfw_bytes main_bytes = rvfw_record_bytes(main);
    main_bytes.resize(64, 0xEE);  // a file header block larger than 52 bytes
    rvfw_set_block_size(main_bytes, 64);
    // The clip's own header is cut out and the 64-byte one put in its place, so the blocks behind
    // it move up by 12 bytes. The offsets in the index have to follow the block size stored in the
    // file, not the size of the struct.
    rec.files[0].erase(rec.files[0].begin(), rec.files[0].begin() + sizeof main);
    rec.files[0].insert(rec.files[0].begin(), main_bytes.begin(), main_bytes.end());
    recording_on_disk disk(rec);

    xref_ptr built(rvf_lookup_index(disk.path.c_str()));
    ASSERT_NE(built, nullptr);
    std::vector<uint8_t> idx = read_file(disk.index_path);
    // The index always takes 52 bytes for its header, although the recording's header block has
    // 64. The XREF header adds 24 bytes and each entry 12.
    ASSERT_EQ(idx.size(), 52 + 24 + 12 * built->entry_count);

    rvf_file_header expected = main;
    expected.block_size = 52;
    expected.file_number = 4;  // three files, plus one
    expected.video_frame_count = 0;
    expected.audio_frame_count = 0;
    EXPECT_EQ(std::memcmp(idx.data(), &expected, 52), 0);
    // The XREF block on disk is byte for byte the table the lookup returned, so comparing
    // `block_size` bytes covers its header and all its entries.
    EXPECT_EQ(std::memcmp(idx.data() + 52, built.get(), built->header.block_size), 0);

    // Reads the file back without the lookup, so a rebuild cannot hide a badly written index.
    xref_ptr loaded(load_index(disk.path.c_str()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(std::memcmp(loaded.get(), built.get(), built->header.block_size), 0);
}

// Only the extension changes: the lower-case stem stays as it is and "rvf" becomes the upper-case
// "IDX". The listing also shows that the count leaves no other visible file behind.
TEST(IndexFile, NameReplacesTheLastThreeCharacters)
{
    rvfw_recording rec = rvfw_clip(small_clip());
    recording_on_disk disk(rec, "a003.rvf");
    EXPECT_EQ(count_frames(disk.path.c_str()), 5u);
    EXPECT_EQ(directory_names(disk.dir.path), (std::vector<std::string>{"a003.IDX", "a003.rvf"}));
}

// Loading only reads. Building an index that is not there is left to the lookup and the count, so
// a null result here is a normal answer.
TEST(IndexFile, MissingIndexLoadsAsNone)
{
    recording_on_disk disk(rvfw_clip(small_clip()));
    EXPECT_EQ(load_index(disk.path.c_str()), nullptr);
}

TEST(IndexFile, XrefAfterOtherBlocksIsFoundAndUsed)
{
    recording_on_disk disk(rvfw_clip(small_clip()));
    ASSERT_EQ(count_frames(disk.path.c_str()), 5u);
    std::vector<uint8_t> idx = read_file(disk.index_path);
    rvfw_bytes junk = rvfw_block("JUNK", 0, rvfw_bytes(20, 0x55));
    // Position 52 is just behind the file header, so the foreign block pushes the XREF block back.
    // A reader that expected XREF at a fixed place would miss it.
    idx.insert(idx.begin() + 52, junk.begin(), junk.end());
    write_file(disk.index_path, idx);

    xref_ptr loaded(load_index(disk.path.c_str()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(entries_of(loaded.get()).size(), 12u);  // RVFI, six metadata blocks, five frames
    // The lookup uses it as it is: the file is not rewritten.
    xref_ptr looked_up(rvf_lookup_index(disk.path.c_str()));
    ASSERT_NE(looked_up, nullptr);
    EXPECT_EQ(read_file(disk.index_path), idx);
}

// Damage done to a good index file; every kind is rebuilt by the next lookup.
struct damage_case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool said = true;   // the damage is reported (an index that is not this recording's, or none, is not)
};

// Each row damages a fresh copy of a good index, so the rows do not depend on each other.
class IndexDamage : public testing::TestWithParam<damage_case> {};

TEST_P(IndexDamage, IsRebuiltNotTrusted)
{
    rvfw_clip_options o = small_clip(5, 2);
    // Audio gives the index entries of kind 2, which the audio rows look for, and the second file
    // makes the file number in an entry matter.
    o.audio = true;
    recording_on_disk disk(rvfw_clip(o));
    ASSERT_EQ(count_frames(disk.path.c_str()), 5u);
    std::vector<uint8_t> good = read_file(disk.index_path);
    std::vector<uint8_t> bad = good;
    GetParam().damage(bad);
    write_file(disk.index_path, bad);

    frame_headers fh;
    testing::internal::CaptureStderr();
    // Frame 4 is the last of five and lies in the second file, so both the frame number and the
    // file number show whether the right entry was followed.
    ASSERT_EQ(rvf_get_frame_headers(disk.path.c_str(), 4, &fh), 1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fh.vidf.frame_number, 4u);
    EXPECT_EQ(fh.file_number, 1u);
    // The same recording must give the same index bytes again, so the rebuilt file can be compared
    // with the first one as a whole.
    EXPECT_EQ(read_file(disk.index_path), good);
    // Damage that leaves the index this recording's is said, once.
    const std::string message = disk.index_path + " does not match the recording; rebuilding it";
    // If the first and the last occurrence are at the same position, the message appears exactly
    // once. Rows with `said` false check the rebuild but nothing about the message.
    size_t at = said.find(message);
    if (GetParam().said) {
        EXPECT_NE(at, std::string::npos) << said;
        EXPECT_EQ(at, said.rfind(message)) << said;
    }
}

// The put helpers copy through memcpy because the fields need not be aligned within the vector.
// They write in the machine's byte order and do not check bounds, so `at` plus the width must lie
// inside the buffer.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

constexpr size_t xref_at = 52;
// With these constants the first entry starts at byte 76 and entry 9 at 76 + 108 = 184. Within an
// entry, the file number is at 0, a zero byte at 2, the kind at 3 and the 8-byte offset at 4.
constexpr size_t entry0 = xref_at + 24;

// Reads the count from the bytes as they are now, at 52 + 20 = 72. The buffer must hold at least
// 76 bytes, and a damage function that changes the count changes what this returns.
uint32_t entry_count(const std::vector<uint8_t>& b)
{
    uint32_t n;
    std::memcpy(&n, b.data() + xref_at + 20, 4);
    return n;
}

// The byte position of the index's n-th entry of `kind`.
size_t entry_of_kind(const std::vector<uint8_t>& b, uint8_t kind, uint32_t n)
{
    // `n` counts from zero and drops only on entries of the right kind, because && skips the
    // decrement for the others. With n = 2 the first two matches lower it to 0 and the third is
    // returned.
    for (uint32_t i = 0; i < entry_count(b); i++)
        if (b[entry0 + 12 * i + 3] == kind && n-- == 0)
            return entry0 + 12 * i;
    // A non-fatal failure is used because the fatal assertions cannot return a value. Returning
    // the first entry keeps the caller's write inside the buffer.
    ADD_FAILURE() << "no such entry";
    return entry0;
}

// The rows rely on kind 0 for other blocks, 1 for frames and 2 for audio. OffsetInLastHeaderBytes
// uses 2^64 - 8, where adding even a 16-byte length wraps round to 8, so a bounds check that adds
// before comparing would accept it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, IndexDamage,
    testing::Values(
        damage_case{"Truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 30); }, false},
        damage_case{"Empty", [](std::vector<uint8_t>& b) { b.clear(); }, false},
        damage_case{"Garbage", [](std::vector<uint8_t>& b) {
                        // A fixed pattern rather than random bytes, so each run sees the same
                        // garbage: 11, 48, 85 and so on, modulo 256.
                        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 37 + 11);
                    }, false},
        damage_case{"NoXref", [](std::vector<uint8_t>& b) { b.resize(52); }, false},
        damage_case{"EntryCountTooLarge", [](std::vector<uint8_t>& b) { put_u32(b, xref_at + 20, 1000000); }, false},
        damage_case{"EntryCountTooSmall", [](std::vector<uint8_t>& b) { put_u32(b, xref_at + 20, 3); }, false},
        damage_case{"FileNumberBeyondSet", [](std::vector<uint8_t>& b) { put_u16(b, entry0 + 12 * 9, 2); }},
        damage_case{"OffsetBeyondFile", [](std::vector<uint8_t>& b) { put_u64(b, entry0 + 12 * 9 + 4, 1u << 30); }},
        damage_case{"OffsetInLastHeaderBytes",
                    [](std::vector<uint8_t>& b) { put_u64(b, entry0 + 12 * 9 + 4, 0xFFFFFFFFFFFFFFF8ull); }},
        damage_case{"WrongFileCount", [](std::vector<uint8_t>& b) { put_u16(b, 24, 2); }, false},
        // Damage that leaves every entry inside the files: only the blocks
        // the entries point to tell.
        damage_case{"SecondHalfZeroed", [](std::vector<uint8_t>& b) {
                        // A zeroed entry still reads as file 0, kind 0, offset 0, which is the
                        // start of the first file. Range checks alone therefore cannot reject it.
                        size_t half = entry0 + 12 * (entry_count(b) / 2);
                        std::fill(b.begin() + static_cast<long>(half), b.end(), 0);
                    }},
        damage_case{"FrameMarkedAsOther", [](std::vector<uint8_t>& b) { b[entry_of_kind(b, 1, 2) + 3] = 0; }},
        damage_case{"OtherMarkedAsFrame", [](std::vector<uint8_t>& b) { b[entry_of_kind(b, 0, 3) + 3] = 1; }},
        damage_case{"UnknownKind", [](std::vector<uint8_t>& b) { b[entry_of_kind(b, 1, 2) + 3] = 7; }},
        damage_case{"ZeroByteSet", [](std::vector<uint8_t>& b) { b[entry_of_kind(b, 1, 2) + 2] = 1; }},
        damage_case{"OffsetIntoABlockBody", [](std::vector<uint8_t>& b) {
                        size_t at = entry_of_kind(b, 1, 4);
                        uint64_t offset;
                        std::memcpy(&offset, b.data() + at + 4, 8);
                        // Adding 32 steps over the frame block's header, so the entry stays inside
                        // the file but points at image data instead of the start of a block.
                        put_u64(b, at + 4, offset + 32);
                    }},
        damage_case{"FrameListedTwice", [](std::vector<uint8_t>& b) {
                        // The whole entry of the third frame replaces that of the fourth. The
                        // count and the size stay right, and every entry still points at a real
                        // block of its kind.
                        std::memcpy(b.data() + entry_of_kind(b, 1, 3), b.data() + entry_of_kind(b, 1, 2), 12);
                    }},
        damage_case{"AudioSwapped", [](std::vector<uint8_t>& b) {
                        // The first and third audio entries trade places. Each still names a real
                        // audio block, so only their order is wrong.
                        size_t a = entry_of_kind(b, 2, 0), c = entry_of_kind(b, 2, 2);
                        std::swap_ranges(b.begin() + static_cast<long>(a), b.begin() + static_cast<long>(a + 12),
                                         b.begin() + static_cast<long>(c));
                    }},
        damage_case{"AudioIntoAFrame", [](std::vector<uint8_t>& b) {
                        // Only the 8-byte offset is copied. The entry keeps its audio kind but
                        // takes the position of a frame.
                        std::memcpy(b.data() + entry_of_kind(b, 2, 1) + 4, b.data() + entry_of_kind(b, 1, 1) + 4, 8);
                    }},
        damage_case{"EntryCountAndSizeGrownByARepeat", [](std::vector<uint8_t>& b) {
                        size_t last = entry0 + 12 * (entry_count(b) - 1);
                        // The last entry is copied out first, since a vector must not be given a
                        // range of its own elements to insert.
                        std::vector<uint8_t> repeat(b.begin() + static_cast<long>(last), b.end());
                        b.insert(b.end(), repeat.begin(), repeat.end());
                        // Size and count both grow to match the added entry, so the index agrees
                        // with itself and only the repeated entry gives it away.
                        put_u32(b, xref_at + 4, static_cast<uint32_t>(b.size() - xref_at));
                        put_u32(b, xref_at + 20, entry_count(b) + 1);
                    }}),
    [](const testing::TestParamInfo<damage_case>& row) { return std::string(row.param.name); });

TEST(IndexLookup, ChunkAddedLaterIsSeen)
{
    rvfw_recording rec = rvfw_clip(small_clip(6, 2));
    rvfw_bytes chunk = rec.files[1];
    rec.files.pop_back();
    recording_on_disk disk(rec);
    uint32_t before = count_frames(disk.path.c_str());
    ASSERT_EQ(before, 3u);
    // With both files dated well before the index, a comparison of times would keep the old index
    // and its 3 frames. The added chunk itself has to be noticed.
    set_mtime(disk.path, 1000000000);  // everything older than the index
    write_file(rvfw_chunk_path(disk.path, 1), chunk);
    set_mtime(rvfw_chunk_path(disk.path, 1), 1000000000);
    EXPECT_EQ(count_frames(disk.path.c_str()), 6u);
}

TEST(IndexLookup, FileNewerThanTheIndexIsReindexed)
{
    rvfw_clip_options o = small_clip(4);
    rvfw_recording rec = rvfw_clip(o);
    recording_on_disk disk(rec);
    ASSERT_EQ(count_frames(disk.path.c_str()), 4u);
    // Dating the index back makes the recording newer without waiting for the clock to move on.
    set_mtime(disk.index_path, 1000000000);
    // The recording grows by one frame after the index was written.
    std::vector<uint16_t> samples = rvfw_clip_samples(o, 4);
    // Frame numbers start at 0, so number 4 is the fifth frame of a clip that had four.
    rvfw_bytes frame = rvfw_vidf(1000000, 4, rvfw_pack(samples.data(), samples.size(), o.bits));
    rec.files[0].insert(rec.files[0].end(), frame.begin(), frame.end());
    write_file(disk.path, rec.files[0]);
    EXPECT_EQ(count_frames(disk.path.c_str()), 5u);
}

TEST(IndexLookup, IndexIsReusedWhileItFits)
{
    recording_on_disk disk(rvfw_clip(small_clip()));
    ASSERT_EQ(count_frames(disk.path.c_str()), 5u);
    // A sound index that lists one frame fewer than the recording: as long
    // as it is current it is used as it is, without walking the recording.
    xref_ptr xref(load_index(disk.path.c_str()));
    std::vector<uint8_t> idx = read_file(disk.index_path);
    // The last entry is a frame. Removing its 12 bytes and lowering the block size and the count
    // to match keeps the index sound, so the answer 4 can only come from the index, while a walk
    // would give 5.
    idx.resize(idx.size() - 12);
    put_u32(idx, xref_at + 4, xref->header.block_size - 12);
    put_u32(idx, xref_at + 20, xref->entry_count - 1);
    write_file(disk.index_path, idx);
    EXPECT_EQ(count_frames(disk.path.c_str()), 4u);
}

TEST(IndexLookup, IndexWithoutFramesIsRebuiltByCount)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 7));
    recording_on_disk disk(rec);
    EXPECT_EQ(count_frames(disk.path.c_str()), 0u);
    xref_ptr xref(load_index(disk.path.c_str()));
    ASSERT_NE(xref, nullptr);
    // The file header is itself a block with an entry, so a recording without frames still has an
    // index of one entry.
    EXPECT_EQ(xref->entry_count, 1u);

    // The recording gets its frames; the old index (current by its time)
    // lists none, so the count rebuilds it.
    rvfw_recording full = rvfw_clip(small_clip(2));
    write_file(disk.path, full.files[0]);
    // Without this the rewritten recording could count as newer than the index, and the test would
    // pass because of the time rather than because of the empty frame list.
    set_mtime(disk.path, 1000000000);
    EXPECT_EQ(count_frames(disk.path.c_str()), 2u);
}

TEST(IndexLookup, MissingContainerCountsZero)
{
    scratch_dir dir;
    // Standard error is captured only to keep the test output quiet. The text is dropped, so no
    // message is required here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(count_frames(dir.file("X.RVF").c_str()), 0u);
    EXPECT_EQ(rvf_lookup_index(dir.file("X.RVF").c_str()), nullptr);
    EXPECT_EQ(rebuild_index(dir.file("X.RVF").c_str()), nullptr);
    testing::internal::GetCapturedStderr();
}

// Runs `body` in a child process that cannot write into `dir`: as root, the
// child drops to an unprivileged user; otherwise the directory is made
// read-only. Returns the child's exit status.
int run_without_write_access(const std::string& dir, const std::function<int()>& body)
{
    // Root is not stopped by permission bits, so for root the directory stays 0755, which lets the
    // unprivileged child enter and read but not write. Any other user loses the write bit on its
    // own directory.
    chmod(dir.c_str(), geteuid() == 0 ? 0755 : 0555);
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first because after setuid the process no longer has the right to
        // change it. Exit status 100 means the drop failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        // _exit ends the child without running the test program's exit handlers or flushing output
        // buffers copied from the parent.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(dir.c_str(), 0700);
    // A child ended by a signal has no exit status, so 200 stands for a crash. Bodies should not
    // return 100 or 200 themselves.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(IndexLookup, ReadOnlyDirectoryStillWorks)
{
    recording_on_disk disk(rvfw_clip(small_clip(5, 2)));
    // The child may run as another user, so both files must be readable by everyone.
    chmod(disk.path.c_str(), 0644);
    chmod(rvfw_chunk_path(disk.path, 1).c_str(), 0644);
    // Assertions failing in the child would not reach the parent's results, so each check has its
    // own exit status, and the number in a failed comparison tells which one it was.
    int status = run_without_write_access(disk.dir.path, [&] {
        if (access(disk.dir.path.c_str(), W_OK) == 0)
            return 101;  // the directory is still writable: the test proves nothing
        frame_headers fh;
        if (count_frames(disk.path.c_str()) != 5)
            return 1;
        if (rvf_get_frame_headers(disk.path.c_str(), 3, &fh) != 1 || fh.vidf.frame_number != 3)
            return 2;
        if (fh.rawi.x_res != 16 || std::strcmp(fh.idnt.camera_name, "Canon EOS 5D Mark III") != 0)
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(directory_names(disk.dir.path), (std::vector<std::string>{"A001.R00", "A001.RVF"}));
}

TEST(IndexLookup, IndexPathTakenByADirectory)
{
    recording_on_disk disk(rvfw_clip(small_clip()));
    // A directory under the index's name means the index can be neither read nor replaced.
    // Counting and frame access must then work from the table in memory, and the directory must
    // still be there afterwards.
    ASSERT_EQ(mkdir(disk.index_path.c_str(), 0755), 0);
    EXPECT_EQ(count_frames(disk.path.c_str()), 5u);
    frame_headers fh;
    EXPECT_EQ(rvf_get_frame_headers(disk.path.c_str(), 4, &fh), 1);
    EXPECT_EQ(directory_names(disk.dir.path), (std::vector<std::string>{"A001.IDX", "A001.RVF"}));
}

TEST(IndexLookup, ConcurrentBuildsLeaveOneCompleteIndex)
{
    recording_on_disk disk(rvfw_clip(small_clip(40, 3)));
    ASSERT_EQ(count_frames(disk.path.c_str()), 40u);
    std::vector<uint8_t> expected = read_file(disk.index_path);
    for (int round = 0; round < 20; round++) {
        // Removing the index before each round makes all eight threads start without one, so their
        // builds and lookups overlap.
        unlink(disk.index_path.c_str());
        std::vector<std::thread> threads;
        std::vector<uint32_t> counts(8);
        for (size_t t = 0; t < counts.size(); t++)
            threads.emplace_back([&, t] {
                rvf_file_set set;
                if (load_chunks(disk.path.c_str(), &set))
                    build_index(disk.path.c_str(), set.sources());
                counts[t] = count_frames(disk.path.c_str());
            });
        for (auto& th : threads)
            th.join();
        for (uint32_t c : counts)
            EXPECT_EQ(c, 40u);
        // Whichever thread saved last, the file must equal the index of a single build. A mix of
        // two writers or a partly written file would differ.
        ASSERT_EQ(read_file(disk.index_path), expected) << "round " << round;
    }
    EXPECT_EQ(directory_names(disk.dir.path),
              (std::vector<std::string>{"A001.IDX", "A001.R00", "A001.R01", "A001.RVF"}));
}

TEST(IndexLookup, DamagedIndexIsRebuiltWithOneMessage)
{
    recording_on_disk disk(rvfw_clip(small_clip(12, 2)));
    ASSERT_EQ(count_frames(disk.path.c_str()), 12u);
    std::vector<uint8_t> good = read_file(disk.index_path);
    std::vector<uint8_t> bad = good;
    // Zeroed entries stay within the bounds of the files, so this index is taken for the
    // recording's own and its damage is reported.
    std::fill(bad.begin() + static_cast<long>(entry0 + 12 * (entry_count(bad) / 2)), bad.end(), 0);
    write_file(disk.index_path, bad);
    const std::string message = disk.index_path + " does not match the recording; rebuilding it";
    auto occurrences = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1))
            n++;
        return n;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(count_frames(disk.path.c_str()), 12u);
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr()), 1u);
    EXPECT_EQ(read_file(disk.index_path), good);
    // The second count finds the repaired index, so silence shows that the rebuild was saved and
    // not just used in memory.
    testing::internal::CaptureStderr();
    EXPECT_EQ(count_frames(disk.path.c_str()), 12u);
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr()), 0u);
}

TEST(IndexFile, HeaderIsCopiedOnlyFromAFileHeader)
{
    // A file with a recording's name whose first block is something else:
    // its bytes never become the index's header.
    rvfw_recording rec = rvfw_clip(small_clip(2));
    // With 60 bytes of payload the block is longer than the 52 bytes of an index header, so a
    // blind copy would have enough bytes to take.
    rvfw_bytes other = rvfw_block("JUNK", 5, rvfw_bytes(60, 0xAB));
    rec.files[0].insert(rec.files[0].begin(), other.begin(), other.end());
    recording_on_disk disk(rec);
    xref_ptr xref(rvf_lookup_index(disk.path.c_str()));
    ASSERT_NE(xref, nullptr);
    std::vector<uint8_t> idx = read_file(disk.index_path);
    ASSERT_GE(idx.size(), 52u);
    // What remains is a header of zeros apart from its type, its size and the file number 2, which
    // is one file plus one.
    rvf_file_header bare{};
    std::memcpy(bare.block_type, "RVFI", 4);
    bare.block_size = 52;
    bare.file_number = 2;
    EXPECT_EQ(std::memcmp(idx.data(), &bare, 52), 0);
    // And the index is used as it is on the next lookup.
    xref_ptr again(rvf_lookup_index(disk.path.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(read_file(disk.index_path), idx);
}

TEST(IndexLookup, PlantedIndexForASparseFileIsRefusedUnread)
{
    // A recording of a few blocks made 64 MiB long by a hole, and an index
    // of a million entries that all lie inside the file: more blocks than
    // the bytes the file has allocated can hold.
    rvfw_recording rec = rvfw_clip(small_clip(2));
    recording_on_disk disk(rec);
    ASSERT_EQ(truncate(disk.path.c_str(), 64 << 20), 0);
    struct stat st;
    ASSERT_EQ(stat(disk.path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The file is 64 MiB long, yet less than 1 MiB may be
    // allocated, or the size limit would not be put to the test.
    ASSERT_LT(st.st_blocks * 512, 1 << 20) << "the scratch file system keeps no holes";
    const uint32_t n = 1000000;
    rvf_file_header main;
    std::memcpy(&main, rec.files[0].data(), sizeof main);
    rvf_file_header header = rvf_index_header(&main, 1);
    std::vector<uint8_t> idx(sizeof header + sizeof(rvf_xref_header) + size_t{12} * n);
    std::memcpy(idx.data(), &header, sizeof header);
    rvf_xref_header x{};
    std::memcpy(x.header.block_type, "XREF", 4);
    x.header.block_size = static_cast<uint32_t>(idx.size() - sizeof header);
    x.entry_count = n;
    std::memcpy(idx.data() + sizeof header, &x, sizeof x);
    for (uint32_t i = 0; i < n; i++) {
        // The last offset is 999,999 × 16 = 15,999,984, well below the file's 67,108,864 bytes, so
        // a range check passes every entry. The index comes to 52 + 24 + 12,000,000 = 12,000,076
        // bytes.
        rvf_xref_entry e{0, 0, 0, uint64_t{i} * 16};
        std::memcpy(idx.data() + entry0 + size_t{12} * i, &e, sizeof e);
    }
    write_file(disk.index_path, idx);

    rvf_file_set set;
    ASSERT_TRUE(load_chunks(disk.path.c_str(), &set));
    EXPECT_LT(rvf_index_size_limit(set.sources()), idx.size());
    testing::internal::CaptureStderr();
    xref_ptr xref(rvf_lookup_index(disk.path.c_str()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(xref, nullptr);
    // A table made directly from the files gives the true entry count, which the lookup must
    // return in place of the million.
    xref_ptr built(make_index(set.sources()));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(xref->entry_count, built->entry_count);
    EXPECT_LT(read_file(disk.index_path).size(), size_t{4096});
}

TEST(IndexFile, HasNoMorePermissionsThanTheRecording)
{
    for (mode_t mode : {0600, 0640, 0644, 0604, 0755}) {
        recording_on_disk disk(rvfw_clip(small_clip(2)));
        ASSERT_EQ(chmod(disk.path.c_str(), mode), 0);
        ASSERT_EQ(count_frames(disk.path.c_str()), 2u);
        struct stat st;
        ASSERT_EQ(stat(disk.index_path.c_str(), &st), 0);
        // The index takes exactly the recording's read and write bits and never the execute bits:
        // 0755 becomes 0644. The mask 07777 also shows any set-id or sticky bit.
        EXPECT_EQ(st.st_mode & 07777, mode & 0666) << std::oct << mode;
    }
}

TEST(IndexLookup, IndexOfAnotherOwnerIsNotTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the index another owner";
    recording_on_disk disk(rvfw_clip(small_clip(6)));
    ASSERT_EQ(count_frames(disk.path.c_str()), 6u);
    // A sound index that lists fewer frames, made by someone else: not used.
    xref_ptr xref(load_index(disk.path.c_str()));
    std::vector<uint8_t> idx = read_file(disk.index_path);
    idx.resize(idx.size() - 12);
    put_u32(idx, xref_at + 4, xref->header.block_size - 12);
    put_u32(idx, xref_at + 20, xref->entry_count - 1);
    write_file(disk.index_path, idx);
    ASSERT_EQ(chown(disk.index_path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(count_frames(disk.path.c_str()), 6u);
    struct stat st;
    ASSERT_EQ(stat(disk.index_path.c_str(), &st), 0);
    // Overwriting a file in place would leave its owner as it was, so uid 0 shows that a new file
    // took its place.
    EXPECT_EQ(st.st_uid, 0u);
    // The same index made by the recording's owner is used as it is.
    write_file(disk.index_path, idx);
    ASSERT_EQ(chown(disk.index_path.c_str(), 0, 0), 0);
    EXPECT_EQ(count_frames(disk.path.c_str()), 5u);
}

}  // namespace
