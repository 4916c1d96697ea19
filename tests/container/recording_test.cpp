// The recording: the metadata of every frame as a walk of the index from its
// start gives it, from files on disk and from bytes in memory alike; when a
// recording stops being current; and the table of open recordings.
#include "container/recording.h"

#include "container/block_reader.h"
#include "container/chunks.h"
#include "container/debug_log.h"
#include "container/frame_index.h"
#include "container/image_data.h"
#include "tests/container/container_fixture.h"
#include "tests/support/open_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// The bytes of the XREF block a recording holds.
std::vector<uint8_t> index_bytes(const recording& rec)
{
    // A recording may come without an index; the empty vector stands for that case, so two
    // recordings without one compare equal.
    const rvf_xref_header* xref = recording_index(rec);
    if (!xref)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(xref);
    // The block's size field counts its own 24-byte header as well as the 12 bytes per entry, so
    // this one number bounds the whole copy.
    return std::vector<uint8_t>(bytes, bytes + xref->header.block_size);
}

// --- the reference: the metadata of frame n by a walk from the index's start ---

struct walked {
    // True when the frame was found and its headers count as complete. The record below is
    // compared whatever this says.
    bool result = false;
    frame_headers fh{};
    // What was printed to stderr, or for the reference walk, what has to be printed, down to the
    // last newline.
    std::string messages;
};

// Every entry in order up to the n-th VIDF entry; each metadata block read
// on the way overwrites its record (as far as its read goes), and the frame
// counts only when some RAWI block before it was read whole.
walked walk_to_frame(const std::string& name, std::span<const byte_source> files, const rvf_xref_header* xref,
                     uint32_t n)
{
    walked w;
    std::memset(&w.fh, 0, sizeof w.fh);  // padding included, for the byte comparison
    // Kept apart because either can be missing by itself: a frame can exist with no RAWI before
    // it, and the two failures print different messages.
    bool found = false, rawi_found = false;
    uint32_t frames = 0;
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    for (uint32_t i = 0; i < xref->entry_count && !found; i++) {
        // Entries lie 12 bytes apart behind a 24-byte header, so the 8-byte offset inside one is
        // not always aligned. The walk therefore works on a local copy.
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        // This test comes before the frame counter, so a VIDF entry of a missing file takes no
        // frame number: the next VIDF entry in a present file gets it instead.
        if (e.file_number >= files.size())
            continue;
        const byte_source& file = files[e.file_number];
        rvf_block_header h;
        if (e.kind == RVF_KIND_VIDF) {
            // The counter is compared before it grows. For n = 2 the first two VIDF entries see 0
            // and 1 and are passed over, and the third sees 2 and ends the walk.
            if (frames++ != n)
                continue;
            // The entry alone makes the frame found. If the block header at its offset cannot be
            // read, the file number and offset are still filled in and the VIDF record stays zero.
            found = true;
            w.fh.file_number = e.file_number;
            w.fh.vidf_offset = e.offset;
            if (rvf_read_block_header(file, e.offset, &h))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.vidf);
        } else if (e.kind == RVF_KIND_OTHER && rvf_read_block_header(file, e.offset, &h)) {
            // The tag picks the record to overwrite. Only RAWI has its byte count checked: it must
            // equal what a block of that declared size should give, so a RAWI that says it is
            // short still counts, while one cut off by the end of its file does not. The flag is
            // or-ed in, so a later cut RAWI changes the record's bytes but does not take back an
            // earlier whole one.
            if (rvf_tag_is(h.block_type, "RVFI"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.file_header);
            else if (rvf_tag_is(h.block_type, "RTCI"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.rtci);
            else if (rvf_tag_is(h.block_type, "IDNT"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.idnt);
            else if (rvf_tag_is(h.block_type, "RAWI"))
                rawi_found |= rvf_read_record(file, e.offset, h.block_size, &w.fh.rawi) ==
                              rvf_read_size(h.block_size, sizeof w.fh.rawi);
            else if (rvf_tag_is(h.block_type, "EXPO"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.expo);
            else if (rvf_tag_is(h.block_type, "LENS"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.lens);
            else if (rvf_tag_is(h.block_type, "WBAL"))
                rvf_read_record(file, e.offset, h.block_size, &w.fh.wbal);
        }
    }
    // For a frame number past the last one the walk has gone through the entire index, so the
    // record holds the last metadata in it. That state is compared too. A missing frame is
    // reported ahead of a missing RAWI, and never both.
    if (!found)
        w.messages = name + ": Error reading frame headers: vidf block for frame " + std::to_string(n) +
                     " was not found\n";
    else if (!rawi_found)
        w.messages = name + ": Error reading frame headers: no rawi block was found\n";
    // Both conditions are needed, matching the two messages above: the text is empty exactly when
    // the result is true.
    w.result = found && rawi_found;
    return w;
}

// Runs the code under test and packs its result in the same form as the reference walk, so that
// the two can be compared field by field.
walked from_recording(const recording& rec, uint32_t n)
{
    walked w;
    // The walk starts from zeros and this starts from 0xA5, so any byte that the call leaves
    // unwritten, padding included, shows up as a difference in the comparison.
    std::memset(&w.fh, 0xA5, sizeof w.fh);
    // GoogleTest allows one stderr capture at a time, so callers must not have one running when
    // they come here.
    testing::internal::CaptureStderr();
    w.result = recording_frame_headers(rec, n, &w.fh);
    w.messages = testing::internal::GetCapturedStderr();
    return w;
}

// The headers are compared as raw bytes even when both results are false, so a failing call also
// has to leave the record in the state the walk gives.
void expect_same(const walked& got, const walked& want, const std::string& where)
{
    EXPECT_EQ(got.result, want.result) << where;
    EXPECT_EQ(got.messages, want.messages) << where;
    EXPECT_EQ(std::memcmp(&got.fh, &want.fh, sizeof got.fh), 0) << where;
}

// The position in the vector is the file number that index entries refer to, so the order of the
// recording's files has to be kept.
std::vector<byte_source> memory_sources(const rvfw_recording& rec)
{
    std::vector<byte_source> out;
    for (const rvfw_bytes& f : rec.files)
        out.push_back(byte_source_of_memory(f.data(), f.size()));
    return out;
}

// A block's bytes cut to `length` with its size field saying so.
template <typename T>
rvfw_bytes short_block(T record, uint32_t length)
{
    // The bytes and the size field shrink together, so the walk of the file finds the next block
    // right behind this one. A LENS block cut to 50 bytes says 50 and the next starts 50 bytes on.
    // The length must be at least 16, since the index walk stops at a smaller size.
    rvfw_bytes bytes = rvfw_record_bytes(record);
    bytes.resize(length);
    rvfw_set_block_size(bytes, length);
    return bytes;
}

// The picture is 8 × 2 to agree with the RAWI blocks most layouts add. Its 16 samples all hold n *
// 100, and at 14 bits each they fill 28 bytes.
rvfw_bytes frame(uint64_t ts, uint32_t n)
{
    std::vector<uint16_t> samples(8 * 2, static_cast<uint16_t>(n * 100));
    return rvfw_vidf(ts, n, rvfw_pack(samples.data(), samples.size(), 14));
}

struct layout_case {
    const char* name;
    // A function and not a finished recording, so the bytes are built when the test runs and not
    // when the cases are registered.
    std::function<rvfw_recording()> make;
};

// Metadata that changes at different rates, so one frame's headers have to be gathered from blocks
// at several distances before it. Frame 16, for instance, has its own EXPO, WBAL and RTCI, but its
// LENS comes from frame 15 and its RAWI from frame 12.
rvfw_recording metadata_between_frames()
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 2, 14));
    rvfw_add(rec, 0, rvfw_idnt(2, "camera", 7, "S1"));
    for (uint32_t f = 0; f < 30; f++) {
        // Frames are 10 apart and their metadata lies 1 to 5 before them. Sorted by time, each
        // such block falls after the previous frame and before its own: the second RAWI is at 215,
        // between frame 11 at 210 and frame 12 at 220.
        uint64_t ts = 100 + 10 * f;
        rvfw_add(rec, 0, rvfw_expo(ts - 1, 100 + f, 1000 * f));
        if (f % 3 == 0)
            rvfw_add(rec, 0, rvfw_lens(ts - 2, "lens " + std::to_string(f), static_cast<uint16_t>(f), 280));
        if (f % 5 == 1)
            rvfw_add(rec, 0, rvfw_wbal(ts - 3, 6, 5000 + f, f, 1024, 2 * f));
        if (f % 7 == 2)
            rvfw_add(rec, 0, rvfw_rtci(ts - 4, 2016, 1, 1 + f, 0, 0, f));
        // A second RAWI halfway: frames 0 to 11 must report 14 bits, and frames from 12 on 12
        // bits. The pictures stay packed at 14 bits, which does not matter here because the test
        // reads headers and no samples.
        if (f == 12)
            rvfw_add(rec, 0, rvfw_rawi(ts - 5, 8, 2, 12, 1000));
        rvfw_add(rec, 0, frame(ts, f));
    }
    return rec;
}

// Short blocks of every kind, longer and shorter than the ones before them,
// so that a record ends up holding bytes of several blocks.
rvfw_recording short_blocks()
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    // Cut, but its size field says 100 and all 100 bytes are there, so it counts as read whole and
    // every frame of this layout succeeds.
    rvfw_add(rec, 0, short_block(rvfw_rawi(1, 8, 2, 14), 100));
    rvfw_add(rec, 0, rvfw_wbal(2, 6, 5000, 1, 2, 3));
    // Lengths go up and down on purpose. Frame 2 has a WBAL of 16 bytes, the bare block header, so
    // bytes 16 to 39 of its record still come from the 40-byte block of frame 1, and anything
    // beyond from the whole block at timestamp 2.
    const uint32_t wbal_lengths[] = {20, 40, 16, 28, 44, 24, 36, 32, 20, 17};
    // Used on odd frames only, which still reach all seven values. Frame 1 brings 50 bytes and
    // frame 3 brings 30, so at frame 3 bytes 0 to 29 are its own, 30 to 49 are those of frame 1,
    // and the rest are zero, as no whole LENS has come yet.
    const uint32_t lens_lengths[] = {96, 50, 60, 30, 90, 40, 20};
    for (uint32_t f = 0; f < 24; f++) {
        uint64_t ts = 100 + 10 * f;
        rvfw_add(rec, 0, short_block(rvfw_wbal(ts - 1, f, 6000 + f, 10 + f, 20 + f, 30 + f), wbal_lengths[f % 10]));
        if (f % 2)
            rvfw_add(rec, 0, short_block(rvfw_lens(ts - 2, "L" + std::to_string(f), static_cast<uint16_t>(f), 99),
                                         lens_lengths[f % 7]));
        // From frame 9 on the RAWI record is a mixture: the first 60 bytes from this block and the
        // next 40 from the first RAWI.
        if (f == 9)
            rvfw_add(rec, 0, short_block(rvfw_rawi(ts - 3, 8, 2, 10, 77), 60));
        // This is the layout's sole EXPO block, so the record is all zero before frame 15, and
        // from there on zero past its first 30 bytes.
        if (f == 15)
            rvfw_add(rec, 0, short_block(rvfw_expo(ts - 3, 800, 5), 30));
        rvfw_add(rec, 0, frame(ts, f));
    }
    return rec;
}

rvfw_recording rawi_after_the_first_frames()
{
    // The RAWI is at 129, between frame 2 at 120 and frame 3 at 130. Frames 0 to 2 must fail with
    // the message about the missing RAWI, and frames 3 to 7 succeed. Frame 0 is among the failing
    // ones, so the recording's kept first frame is checked in that state too.
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1));
    for (uint32_t f = 0; f < 8; f++) {
        if (f == 3)
            rvfw_add(rec, 0, short_block(rvfw_rawi(100 + 10 * f - 1, 8, 2, 14), 0x40));
        rvfw_add(rec, 0, frame(100 + 10 * f, f));
    }
    return rec;
}

// Frames over three files, metadata in every file, and a last metadata
// block cut by the end of its file.
rvfw_recording several_chunks()
{
    // All three headers carry the group number 5; the index walk leaves out a chunk whose group
    // differs from the main file's.
    rvfw_recording rec;
    for (uint16_t k = 0; k < 3; k++)
        rvfw_add(rec, k, rvfw_file_header(k, 5));
    rvfw_add(rec, 0, rvfw_rawi(1, 8, 2, 14));
    for (uint32_t f = 0; f < 18; f++) {
        // Six frames per file: 0 to 5, 6 to 11 and 12 to 17. The RAWI is in the first file alone,
        // and frames 6 and 7 take their EXPO from frame 4, so headers have to be carried across
        // file borders.
        size_t file = f / 6;
        uint64_t ts = 100 + 10 * f;
        if (f % 4 == 0)
            rvfw_add(rec, file, rvfw_expo(ts - 1, 200 + f, f));
        rvfw_add(rec, file, frame(ts, f));
    }
    // Timestamp 1000 sorts this block after frame 17 and before frame 18, so frame 18 is the one
    // whose headers include it. It can only be the last block of its file, because a walk would
    // take anything behind it for its body.
    rvfw_bytes cut = rvfw_record_bytes(rvfw_lens(1000, "cut", 1, 2));
    cut.resize(50);  // says 96 bytes, the file ends after 50
    rvfw_add(rec, 1, cut);
    // In the file it follows frame 18, but its timestamp 1001 sorts it before that frame at 1002.
    // Its bytes reach the headers of frame 18, which still succeeds because the RAWI at timestamp
    // 1 was read whole.
    rvfw_bytes cut_rawi = rvfw_record_bytes(rvfw_rawi(1001, 16, 4, 12));
    cut_rawi.resize(120);
    rvfw_add(rec, 2, frame(1002, 18));
    rvfw_add(rec, 2, cut_rawi);
    return rec;
}

class FrameHeadersOfARecording : public testing::TestWithParam<layout_case> {};

// Every frame and the first two beyond the last, from the files on disk and
// from the same bytes in memory.
TEST_P(FrameHeadersOfARecording, EqualTheWalkFromTheStart)
{
    rvfw_recording rec = GetParam().make();
    recording_on_disk disk(rec);
    testing::internal::CaptureStderr();
    recording_ref on_disk = recording_open(disk.path.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_NE(on_disk, nullptr);
    std::vector<byte_source> memory = memory_sources(rec);
    // Gets the index of the recording on disk, so both answer from the same entries and differ
    // just in where the bytes come from. The same path is passed because the messages begin with
    // it.
    recording_ref in_memory = recording_of_sources(disk.path.c_str(), memory, recording_index(*on_disk));
    ASSERT_NE(in_memory, nullptr);
    // Without a frame, the loop below would compare nothing but failures.
    ASSERT_GT(on_disk->frame_count, 0u);
    EXPECT_EQ(in_memory->frame_count, on_disk->frame_count);

    for (uint32_t n = 0; n < on_disk->frame_count + 2; n++) {
        walked want = walk_to_frame(disk.path, on_disk->files, recording_index(*on_disk), n);
        expect_same(from_recording(*on_disk, n), want, "frame " + std::to_string(n) + " on disk");
        expect_same(from_recording(*in_memory, n), want, "frame " + std::to_string(n) + " in memory");
        // The lookup by path writes into the expected record, so it has to come after both
        // comparisons that use that record.
        testing::internal::CaptureStderr();
        EXPECT_EQ(rvf_get_frame_headers(disk.path.c_str(), n, &want.fh) != 0, want.result);
        testing::internal::GetCapturedStderr();
    }
    // Walked afresh, since the records in the loop were handed out to be overwritten. The kept
    // first frame must match byte for byte even when frame 0 has no complete headers.
    walked first = walk_to_frame(disk.path, on_disk->files, recording_index(*on_disk), 0);
    EXPECT_EQ(on_disk->has_frame0, first.result);
    EXPECT_EQ(std::memcmp(&on_disk->frame0, &first.fh, sizeof first.fh), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FrameHeadersOfARecording,
                         testing::Values(layout_case{"MetadataBetweenFrames", metadata_between_frames},
                                         layout_case{"ShortBlocks", short_blocks},
                                         layout_case{"RawiAfterTheFirstFrames", rawi_after_the_first_frames},
                                         layout_case{"SeveralChunks", several_chunks}),
                         [](const testing::TestParamInfo<layout_case>& row) { return std::string(row.param.name); });

// An index of its own making may name files the set lacks and blocks of
// odd sizes; entries of missing files count for nothing.
TEST(FrameHeadersOfARecording, SkipEntriesOfMissingFiles)
{
    rvfw_recording rec = several_chunks();
    // The same sources serve for building the index, for the recording and for the reference walk.
    std::vector<byte_source> memory = memory_sources(rec);
    xref_ptr built(make_index(memory));
    ASSERT_NE(built, nullptr);
    // The loop below alters this copy: entry 0 goes to file 3, entry 3 to file 7, entry 6 to file
    // 3 again, and so on. Offsets and kinds are left alone, so the file number is all that rules
    // an entry out.
    std::vector<rvf_xref_entry> entries = entries_of(built.get());
    // Every third entry moves to files 3 and 7, which the set does not have.
    for (size_t i = 0; i < entries.size(); i += 3)
        entries[i].file_number = static_cast<uint16_t>(3 + 4 * (i % 2));
    // The block is put together again by hand. The number of entries is unchanged, so the size and
    // the count in the copied header still hold.
    std::vector<uint8_t> index(sizeof(rvf_xref_header) + entries.size() * sizeof(rvf_xref_entry));
    std::memcpy(index.data(), built.get(), sizeof(rvf_xref_header));
    std::memcpy(index.data() + sizeof(rvf_xref_header), entries.data(), entries.size() * sizeof(rvf_xref_entry));
    // Points into the vector above, which must stay alive and unresized as long as the reference
    // walk uses it.
    const auto* xref = reinterpret_cast<const rvf_xref_header*>(index.data());

    recording_ref r = recording_of_sources("M.RVF", memory, xref);
    ASSERT_NE(r, nullptr);
    // The built index has 19 frames, and fewer are left once entries have moved away, so the
    // highest numbers also compare the failure for a frame that does not exist.
    for (uint32_t n = 0; n < 20; n++)
        expect_same(from_recording(*r, n), walk_to_frame("M.RVF", memory, xref, n), "frame " + std::to_string(n));
}

// --- one parse, whatever the bytes come from ---

TEST(ByteSources, MemoryAndDescriptorGiveTheSameParse)
{
    rvfw_clip_options o;
    o.frames = 6;
    o.files = 2;
    // Compressed frames, so that reading the samples goes through decompression for both kinds of
    // source as well.
    o.video_class = RVF_VIDEO_LZMA;
    rvfw_recording rec = rvfw_clip(o);
    // The log is in the second file, so finding it needs more than the main file.
    rvfw_add(rec, 1, rvfw_debg(1000000, "log\n"));
    recording_on_disk disk(rec);
    rvf_file_set set;
    ASSERT_TRUE(load_chunks(disk.path.c_str(), &set));
    std::vector<byte_source> memory = memory_sources(rec);
    xref_ptr from_files(make_index(set.sources()));
    xref_ptr from_memory(make_index(memory));
    ASSERT_NE(from_files, nullptr);
    ASSERT_NE(from_memory, nullptr);
    ASSERT_EQ(from_files->header.block_size, from_memory->header.block_size);
    EXPECT_EQ(std::memcmp(from_files.get(), from_memory.get(), from_files->header.block_size), 0);

    recording_ref on_disk = recording_open(disk.path.c_str());
    // No index is handed over this time, and the comparison below requires the recording to hold
    // the same one as the recording opened from disk.
    recording_ref in_memory = recording_of_sources(disk.path.c_str(), memory, nullptr);
    ASSERT_NE(on_disk, nullptr);
    ASSERT_NE(in_memory, nullptr);
    EXPECT_EQ(index_bytes(*on_disk), index_bytes(*in_memory));
    for (uint32_t n = 0; n < 6; n++) {
        frame_headers a, b;
        ASSERT_TRUE(recording_frame_headers(*on_disk, n, &a));
        ASSERT_TRUE(recording_frame_headers(*in_memory, n, &b));
        // Different fill values, so two buffers that were never written could not pass as equal.
        // The sizes passed below are in bytes, two per sample.
        std::vector<uint16_t> disk_samples(64 * 32, 1), memory_samples(64 * 32, 2);
        get_image_data(&a, on_disk->files[a.file_number], disk_samples.data(), disk_samples.size() * 2);
        get_image_data(&b, in_memory->files[b.file_number], memory_samples.data(), memory_samples.size() * 2);
        EXPECT_EQ(disk_samples, rvfw_clip_samples(o, n));
        EXPECT_EQ(memory_samples, disk_samples);
    }
    // The text belongs to the caller and comes from malloc, hence the calls of free at the end of
    // the test.
    char* disk_log = rvf_read_debug_log(*on_disk);
    char* memory_log = rvf_read_debug_log(*in_memory);
    ASSERT_NE(disk_log, nullptr);
    ASSERT_NE(memory_log, nullptr);
    EXPECT_STREQ(disk_log, "log\n");
    EXPECT_STREQ(memory_log, disk_log);
    std::free(disk_log);
    std::free(memory_log);
}

// --- what the recording keeps ---

TEST(RecordingOpen, HoldsItsFilesAndItsIndex)
{
    rvfw_clip_options o;
    o.frames = 9;
    o.files = 3;
    o.audio = true;
    recording_on_disk disk(rvfw_clip(o));
    recording_ref rec = recording_open(disk.path.c_str());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->frame_count, 9u);
    EXPECT_EQ(rec->file_paths, (std::vector<std::string>{disk.path, rvfw_chunk_path(disk.path, 1),
                                                         rvfw_chunk_path(disk.path, 2)}));
    EXPECT_TRUE(rec->has_audio);
    EXPECT_TRUE(rec->has_frame0);
    EXPECT_EQ(rec->frame0.rawi.x_res, 64);
    std::vector<uint8_t> index_file = read_file(disk.index_path);
    // Guards the iterator below, which skips the index file's own 52-byte file header to reach the
    // XREF block.
    ASSERT_GT(index_file.size(), 52u);
    EXPECT_EQ(index_bytes(*rec), std::vector<uint8_t>(index_file.begin() + 52, index_file.end()));

    // Neither the index file nor the recording's files are needed again.
    for (const std::string& p : rec->file_paths)
        ASSERT_EQ(unlink(p.c_str()), 0);
    // With every name gone, what follows can only work through what the recording holds: an
    // unlinked file stays readable as long as it is open somewhere.
    ASSERT_EQ(unlink(disk.index_path.c_str()), 0);
    frame_headers fh;
    ASSERT_TRUE(recording_frame_headers(*rec, 8, &fh));
    EXPECT_EQ(fh.vidf.frame_number, 8u);
    std::vector<uint16_t> samples(64 * 32);
    get_image_data(&fh, rec->files[fh.file_number], samples.data(), samples.size() * 2);
    EXPECT_EQ(samples, rvfw_clip_samples(o, 8));
    // Still readable but no longer current, because its names lead to nothing now. These are two
    // separate properties.
    EXPECT_FALSE(recording_is_current(*rec));
}

TEST(RecordingOpen, AudioFollowsTheMainHeader)
{
    rvfw_clip_options o;
    o.frames = 2;
    recording_on_disk silent(rvfw_clip(o));
    recording_ref rec = recording_open(silent.path.c_str());
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->has_audio);

    rvfw_recording short_main;
    // The main header keeps 40 of its 52 bytes. Such a recording still opens, but counts as having
    // no main header, and therefore no audio.
    rvfw_add(short_main, 0, short_block(rvfw_file_header(0, 3, 0, 1), 40));
    recording_on_disk cut(short_main, "B001.RVF");
    testing::internal::CaptureStderr();
    rec = recording_open(cut.path.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->has_main_header);
    EXPECT_FALSE(rec->has_audio);
}

TEST(RecordingOpen, MissingMainFileGivesNone)
{
    scratch_dir dir;
    std::string path = dir.file("NONE.RVF");
    testing::internal::CaptureStderr();
    EXPECT_EQ(recording_open(path.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load_chunks: fopen('" + path + "') error: No such file or directory\n");
}

// --- when a recording is no longer current ---

void set_mtime(const std::string& path, time_t when)
{
    // The first value is the access time, the second the modification time. ASSERT_EQ leaves just
    // this helper when it fails, so the calling test goes on with its failure recorded.
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct change_case {
    const char* name;
    // Gets the paths on disk and the original bytes, from which a change can rewrite a file.
    std::function<void(const recording_on_disk&, const rvfw_recording&)> change;
    // What the recording opened after the change must hold. The one opened before it keeps its six
    // frames.
    uint32_t frames_after;
    size_t files_after;
};

class RecordingChange : public testing::TestWithParam<change_case> {};

// Six small frames over three files, two in each. The counts expected after each change follow
// from this.
rvfw_clip_options change_clip()
{
    rvfw_clip_options o;
    o.width = 16;
    o.height = 4;
    o.frames = 6;
    o.files = 3;
    return o;
}

TEST_P(RecordingChange, IsSeenAndTheTableReopens)
{
    const change_case& c = GetParam();
    rvfw_recording rec = rvfw_clip(change_clip());
    recording_on_disk disk(rec);
    recording_table table;
    recording_ref first = recording_get(table, disk.path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(recording_is_current(*first));
    // With nothing changed on disk, asking again must give the same object and not an equal one.
    EXPECT_EQ(recording_get(table, disk.path.c_str()), first);

    c.change(disk, rec);
    EXPECT_FALSE(recording_is_current(*first));
    recording_ref second = recording_get(table, disk.path.c_str());
    ASSERT_NE(second, nullptr);
    // The first recording is still held here, so its address cannot have been used again and
    // different pointers do mean different objects.
    EXPECT_NE(second, first);
    EXPECT_TRUE(recording_is_current(*second));
    EXPECT_EQ(second->frame_count, c.frames_after);
    EXPECT_EQ(second->files.size(), c.files_after);
    EXPECT_EQ(recording_get(table, disk.path.c_str()), second);
    // The old recording still reads for whoever holds it.
    frame_headers fh;
    // Frame 5 is in the last chunk, so in the case that removes this chunk it is read from a file
    // that no longer has a name.
    EXPECT_TRUE(recording_frame_headers(*first, 5, &fh));
    EXPECT_EQ(fh.vidf.frame_number, 5u);
}

rvfw_bytes extra_chunk()
{
    rvfw_recording more;
    // Built in slot 0 of a recording of its own, but numbered 3 and given the clip's group number,
    // since otherwise the index would leave the chunk out. The late timestamp sorts its frame
    // last, as frame 6.
    rvfw_add(more, 0, rvfw_file_header(3, change_clip().group_id));
    rvfw_add(more, 0, rvfw_vidf(10000000, 6, rvfw_bytes(16 * 4 * 14 / 8)));
    return more.files[0];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordingChange,
    testing::Values(
        change_case{"ChunkAppended",
                    [](const recording_on_disk& d, const rvfw_recording&) {
                        // Paths 1 and 2 are taken by the clip's chunks, so 3 is the next name in
                        // the row. One more frame and one more file: 7 and 4.
                        write_file(rvfw_chunk_path(d.path, 3), extra_chunk());
                    },
                    7, 4},
        change_case{"LastChunkRemoved",
                    [](const recording_on_disk& d, const rvfw_recording&) {
                        // Takes the last two of the six frames with it.
                        ASSERT_EQ(unlink(rvfw_chunk_path(d.path, 2).c_str()), 0);
                    },
                    4, 2},
        change_case{"ChunkReplaced",
                    [](const recording_on_disk& d, const rvfw_recording& rec) {
                        // Same bytes, same times, another file.
                        std::string chunk = rvfw_chunk_path(d.path, 1);
                        // The times are read before the rename and given to the new file. Name,
                        // size, contents and modification time then all agree, and what still
                        // differs is the file itself, such as its inode number.
                        struct stat st;
                        ASSERT_EQ(stat(chunk.c_str(), &st), 0);
                        write_file(chunk + ".new", rec.files[1]);
                        timespec times[2] = {st.st_atim, st.st_mtim};
                        ASSERT_EQ(utimensat(AT_FDCWD, (chunk + ".new").c_str(), times, 0), 0);
                        ASSERT_EQ(rename((chunk + ".new").c_str(), chunk.c_str()), 0);
                    },
                    6, 3},
        change_case{"MainFileTouched",
                    [](const recording_on_disk& d, const rvfw_recording&) { set_mtime(d.path, 1000000000); },
                    6, 3},
        change_case{"ChunkGrown",
                    [](const recording_on_disk& d, const rvfw_recording& rec) {
                        // The old contents followed by one more frame: the number of files stays
                        // at three and the frames go from six to seven.
                        rvfw_bytes grown = rec.files[2];
                        rvfw_bytes more = rvfw_vidf(10000000, 6, rvfw_bytes(16 * 4 * 14 / 8));
                        grown.insert(grown.end(), more.begin(), more.end());
                        write_file(rvfw_chunk_path(d.path, 2), grown);
                        set_mtime(d.index_path, 1000000000);  // the index is older than the chunk
                    },
                    7, 3}),
    [](const testing::TestParamInfo<change_case>& row) { return std::string(row.param.name); });

TEST(RecordingTable, RecordingThatCanNoLongerBeOpenedLeavesTheTable)
{
    recording_on_disk disk(rvfw_clip(change_clip()));
    recording_table table;
    recording_ref held = recording_get(table, disk.path.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(unlink(disk.path.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(recording_get(table, disk.path.c_str()), nullptr);
    testing::internal::GetCapturedStderr();
    // The failed attempt must also take the old slot out. The caller's own reference is not
    // touched by that and keeps the recording alive.
    EXPECT_TRUE(table.slots.empty());
    EXPECT_EQ(held->frame_count, 6u);
}

// --- the table's bounds ---

std::vector<std::string> slot_paths(recording_table& table)
{
    std::vector<std::string> paths;
    for (const recording_table::slot& s : table.slots)
        paths.push_back(s.path);
    // Sorted so that the tests compare which recordings are held and do not depend on the order of
    // the slots.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The table finds a recording by what its name leads to now, never by the
// name: hard links share one recording, and a symlink swapped to another
// recording leads to that one.
TEST(RecordingTable, KeyedByTheFileANameLeadsTo)
{
    scratch_dir dir;
    rvfw_clip_options a = change_clip(), b = change_clip();
    // A different number of frames tells the two recordings apart after the symlink is swapped.
    b.frames = 2;
    b.files = 1;
    std::string first = dir.file("A.RVF"), second = dir.file("B.RVF");
    ASSERT_TRUE(rvfw_write(rvfw_clip(a), first));
    ASSERT_TRUE(rvfw_write(rvfw_clip(b), second));
    ASSERT_EQ(link(first.c_str(), dir.file("HARD.RVF").c_str()), 0);
    // Chunks are found by the name of the main file, so the hard link needs links to both chunks
    // under its own name.
    ASSERT_EQ(link(rvfw_chunk_path(first, 1).c_str(), dir.file("HARD.R00").c_str()), 0);
    ASSERT_EQ(link(rvfw_chunk_path(first, 2).c_str(), dir.file("HARD.R01").c_str()), 0);
    std::string sym = dir.file("S.RVF");
    // A relative target is resolved from the directory of the link, so this leads to the first
    // recording wherever the scratch directory is.
    ASSERT_EQ(symlink("A.RVF", sym.c_str()), 0);

    recording_table table;
    recording_ref by_name = recording_get(table, first.c_str());
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(recording_get(table, dir.file("HARD.RVF").c_str()), by_name);
    EXPECT_EQ(recording_get(table, sym.c_str()), by_name);
    EXPECT_EQ(table.slots.size(), 1u);

    ASSERT_EQ(unlink(sym.c_str()), 0);
    ASSERT_EQ(symlink("B.RVF", sym.c_str()), 0);
    recording_ref swapped = recording_get(table, sym.c_str());
    ASSERT_NE(swapped, nullptr);
    EXPECT_NE(swapped, by_name);
    EXPECT_EQ(swapped->frame_count, 2u);
    // The recording carries the path of the file reached, not the symlink's name that was asked
    // for.
    EXPECT_EQ(swapped->path, second);
    EXPECT_EQ(recording_get(table, first.c_str()), by_name);
}

// A caller who may not read the recording gets none from the table, also
// when another caller has it open.
TEST(RecordingTable, CallerWhoMayNotReadItGetsNone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    scratch_dir dir;
    // Other users must be able to enter the directory, so that the refusals below come from the
    // modes of the files.
    chmod(dir.path.c_str(), 0755);
    std::string path = dir.file("P.RVF");
    ASSERT_TRUE(rvfw_write(rvfw_clip(change_clip()), path));
    for (int i = 0; i < 3; i++)
        chmod(i == 0 ? path.c_str() : rvfw_chunk_path(path, i).c_str(), 0600);
    std::string link_path = dir.file("L.RVF");
    ASSERT_EQ(symlink("P.RVF", link_path.c_str()), 0);
    // lchown changes the owner of the link itself, while the files behind it stay with root.
    ASSERT_EQ(lchown(link_path.c_str(), 65534, 65534), 0);

    recording_table table;
    // Opened by root first, so that the table already holds the recording when the refusals are
    // tested.
    ASSERT_NE(recording_get(table, path.c_str()), nullptr);
    testing::internal::CaptureStderr();
    // Through the other user's link, root acts with that user's rights.
    EXPECT_EQ(recording_get(table, link_path.c_str()), nullptr);
    {
        fs_identity_scope nobody(fs_identity{65534, 65534, {65534}});
        // If the switch had failed, the checks would run with root's rights and say nothing about
        // the other user.
        ASSERT_FALSE(nobody.failed);
        EXPECT_EQ(recording_get(table, path.c_str()), nullptr);
    }
    testing::internal::GetCapturedStderr();
    // Back with root's rights after the scope: the refusals must not keep the owner from getting
    // the recording.
    EXPECT_NE(recording_get(table, path.c_str()), nullptr);

    // A main file anyone may read, with chunks only its owner may: another
    // user's recording holds only what that user may read.
    chmod(path.c_str(), 0644);
    recording_ref whole = recording_get(table, path.c_str());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->files.size(), 3u);
    {
        fs_identity_scope nobody(fs_identity{65534, 65534, {65534}});
        ASSERT_FALSE(nobody.failed);
        recording_ref theirs = recording_get(table, path.c_str());
        ASSERT_NE(theirs, nullptr);
        // The main file alone. The table may not hand over the three-file recording that root
        // still holds.
        EXPECT_EQ(theirs->files.size(), 1u);
    }
    // Nor may root be given the shorter recording opened for the other user just before.
    EXPECT_EQ(recording_get(table, path.c_str())->files.size(), 3u);
}

// A frame's entry that points into another block is found when the frame
// is first read: that read fails with one message, and the table's next use
// opens the recording with a fresh index.
TEST(RecordingTable, FrameEntryThatMissesItsBlockRebuildsTheIndex)
{
    recording_on_disk disk(rvfw_clip(change_clip()));
    recording_table table;
    ASSERT_NE(recording_get(table, disk.path.c_str()), nullptr);
    std::vector<uint8_t> good = read_file(disk.index_path);
    // Empties the table, so that the next request opens the recording again and reads the altered
    // index file.
    table.slots.clear();
    std::vector<uint8_t> bad = good;
    uint32_t count;
    // The index file is a 52-byte file header, then the XREF block, whose 24-byte header ends with
    // the entry count at byte 20.
    std::memcpy(&count, bad.data() + 52 + 20, 4);
    int frames = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Entry i starts at byte 76 + 12 * i. Its byte 3 is the kind and its bytes 4 to 11 are the
        // offset.
        uint8_t* e = bad.data() + 52 + 24 + 12 * i;
        // The kind is tested first, so the counter grows on VIDF entries only and the fifth one,
        // frame 4, is picked.
        if (e[3] == RVF_KIND_VIDF && frames++ == 4) {
            uint64_t offset;
            std::memcpy(&offset, e + 4, 8);
            // Moves the offset past the 16-byte block header into the rest of the same block,
            // where no VIDF header starts.
            offset += 20;
            std::memcpy(e + 4, &offset, 8);
        }
    }
    write_file(disk.index_path, bad);

    // Opening succeeds, since the damaged entry is not noticed until its frame is read.
    recording_ref damaged = recording_get(table, disk.path.c_str());
    ASSERT_NE(damaged, nullptr);
    frame_headers fh;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(recording_frame_headers(*damaged, 4, &fh));
    // The second read must fail as well, but without printing the message again.
    EXPECT_FALSE(recording_frame_headers(*damaged, 4, &fh));
    std::string said = testing::internal::GetCapturedStderr();
    const std::string message = disk.index_path + " does not match the recording; rebuilding it";
    EXPECT_NE(said.find(message), std::string::npos) << said;
    // First and last occurrence at the same place means the message was printed exactly once.
    EXPECT_EQ(said.find(message), said.rfind(message)) << said;

    recording_ref fresh = recording_get(table, disk.path.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, damaged);
    ASSERT_TRUE(recording_frame_headers(*fresh, 4, &fh));
    EXPECT_EQ(fh.vidf.frame_number, 4u);
    // The rebuilt index also replaces the altered one on disk, byte for byte as it was at first.
    EXPECT_EQ(read_file(disk.index_path), good);
}

TEST(RecordingTable, EvictsTheLeastRecentlyUsedWhileHeldOnesStayReadable)
{
    scratch_dir dir;
    rvfw_clip_options o = change_clip();
    std::vector<std::string> paths;
    for (const char* name : {"A.RVF", "B.RVF", "C.RVF", "D.RVF"}) {
        paths.push_back(dir.file(name));
        ASSERT_TRUE(rvfw_write(rvfw_clip(o), paths.back()));
    }
    // Taken before the table opens anything, so the later counts are differences that belong to
    // this test.
    size_t before = open_descriptors();
    recording_table table;
    table.max_recordings = 2;
    recording_ref a = recording_get(table, paths[0].c_str());
    // The returned reference is dropped at once, so the table's slot is all that keeps B open.
    ASSERT_NE(recording_get(table, paths[1].c_str()), nullptr);
    ASSERT_EQ(recording_get(table, paths[0].c_str()), a);  // A is used again, B is now the oldest
    ASSERT_NE(recording_get(table, paths[2].c_str()), nullptr);
    EXPECT_EQ(slot_paths(table), (std::vector<std::string>{paths[0], paths[2]}));
    // B was closed with the slot; A and C hold three files each.
    EXPECT_EQ(open_descriptors(), before + 6);

    // A was last used before C was opened, so A is the one to go, and C and D remain.
    ASSERT_NE(recording_get(table, paths[3].c_str()), nullptr);
    EXPECT_EQ(slot_paths(table), (std::vector<std::string>{paths[2], paths[3]}));
    // A left the table but its holder reads on.
    EXPECT_EQ(open_descriptors(), before + 9);
    frame_headers fh;
    ASSERT_TRUE(recording_frame_headers(*a, 4, &fh));
    std::vector<uint16_t> samples(16 * 4);
    get_image_data(&fh, a->files[fh.file_number], samples.data(), samples.size() * 2);
    EXPECT_EQ(samples, rvfw_clip_samples(o, 4));
    // The last reference closes the files: nine descriptors, for A, C and D, become six.
    a.reset();
    EXPECT_EQ(open_descriptors(), before + 6);
    recording_table_clear(table);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(RecordingTable, BoundsTheDescriptorsItHolds)
{
    scratch_dir dir;
    recording_table table;
    // Two recordings of three files take 6 descriptors, and a third would make 9, so two is the
    // most that fits.
    table.max_descriptors = 7;
    std::vector<std::string> paths;
    for (int k = 0; k < 5; k++) {
        paths.push_back(dir.file("R" + std::to_string(k) + ".RVF"));
        ASSERT_TRUE(rvfw_write(rvfw_clip(change_clip()), paths.back()));  // three files each
        ASSERT_NE(recording_get(table, paths.back().c_str()), nullptr);
        size_t held = 0;
        for (const recording_table::slot& s : table.slots)
            held += s.rec->files.size();
        EXPECT_LE(held, 7u);
    }
    // The two opened last are the ones that stay.
    EXPECT_EQ(slot_paths(table), (std::vector<std::string>{paths[3], paths[4]}));
}

// Readers, openers and a writer that keeps changing one recording: every
// recording handed out reads its frames (run under ThreadSanitizer as well).
TEST(RecordingTable, ConcurrentUse)
{
    scratch_dir dir;
    rvfw_clip_options o = change_clip();
    std::vector<std::string> paths;
    for (int k = 0; k < 4; k++) {
        paths.push_back(dir.file("T" + std::to_string(k) + ".RVF"));
        ASSERT_TRUE(rvfw_write(rvfw_clip(o), paths.back()));
    }
    recording_table table;
    // Half as many slots as recordings, so the readers keep pushing each other's recordings out of
    // the table.
    table.max_recordings = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread toucher([&] {
        // A new modification time about every millisecond makes the first recording go stale again
        // and again while readers ask for it.
        for (time_t t = 1000000000; !stop; t++) {
            set_mtime(paths[0], t);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; t++)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                // The offset by thread number spreads the readers over the recordings. Reader 1 in
                // round 5 takes recording 2 and its frame 0.
                recording_ref rec = recording_get(table, paths[(t + i) % paths.size()].c_str());
                frame_headers fh;
                if (!rec || rec->frame_count != 6 || !recording_frame_headers(*rec, (t + i) % 6, &fh) ||
                    fh.vidf.frame_number != static_cast<uint32_t>((t + i) % 6))
                    failures++;
                // Each reader empties the table in rounds 0, 50 and 100, while others may be
                // reading from recordings they got from it.
                if (i % 50 == 0)
                    recording_table_clear(table);
            }
        });
    // The readers are joined first, so the files keep changing for as long as anyone reads. The
    // flag must be set before the last join, or the toucher would never end.
    for (std::thread& th : readers)
        th.join();
    stop = true;
    toucher.join();
    EXPECT_EQ(failures, 0);
    // All threads have ended, so the slots can be looked at directly.
    EXPECT_LE(table.slots.size(), 2u);
}

}  // namespace
