// Building the layout reads the header of every block the index lists until
// the four metadata kinds are met, and the 24-byte header of every AUDF
// block; serving bytes from it afterwards costs a binary search and one
// vectored read per run of payloads that lie close together in one file. Byte p of the audio data is always byte p of the
// stream: a payload that the file cuts short reads as zeros in its own place,
// so a byte's value never depends on where a read began.
#include "outputs/wav_layout.h"

#include "container/block_reader.h"
#include "container/frame_index.h"
#include "container/recording.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t max_file_offset = static_cast<uint64_t>(INT64_MAX);

rvf_xref_entry entry_at(const rvf_xref_header* xref, uint32_t i)
{
    rvf_xref_entry e;
    std::memcpy(&e, rvf_xref_entries(xref) + i, sizeof e);
    return e;
}

// Reads up to `length` bytes at `offset`; returns how many arrived.
size_t read_at(const byte_source& file, char* dest, size_t length, uint64_t offset)
{
    int64_t got = source_read(file, offset, dest, length);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// A run of bytes of one file that goes to `dest`.
struct file_part {
    uint16_t file_number;
    uint64_t file_offset;
    char* dest;
    uint64_t length;
};

// Bytes between two payloads (the next block's headers and filler, a small
// frame) are read along into a scratch buffer rather than costing a read call
// of their own; a larger gap starts a new call.
constexpr uint64_t max_gap = 64 * 1024;
constexpr size_t max_parts_per_call = 512;

// Reads every part; bytes that the file does not have read as zeros. Parts
// that follow each other in one file closely are read with one call.
void read_parts(std::span<const byte_source> files, const std::vector<file_part>& parts)
{
    thread_local std::vector<char> gap_bytes(max_gap);
    std::vector<iovec> iov;
    for (size_t first = 0; first < parts.size();) {
        const file_part& head = parts[first];
        size_t last = first + 1;
        uint64_t end = head.file_offset + head.length;
        while (last < parts.size() && last - first < max_parts_per_call && parts[last].file_number == head.file_number &&
               parts[last].file_offset >= end && parts[last].file_offset - end <= max_gap) {
            end = parts[last].file_offset + parts[last].length;
            last++;
        }
        iov.clear();
        uint64_t total = 0;
        for (size_t i = first; i < last; i++) {
            if (i > first) {
                uint64_t gap = parts[i].file_offset - (parts[i - 1].file_offset + parts[i - 1].length);
                if (gap)
                    iov.push_back({gap_bytes.data(), gap});
                total += gap;
            }
            iov.push_back({parts[i].dest, parts[i].length});
            total += parts[i].length;
        }
        const byte_source& file = files[head.file_number];
        ssize_t got = -1;
        if (file.fd >= 0 && head.file_offset <= max_file_offset - total)
            got = preadv(file.fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(head.file_offset));
        if (got < 0 || static_cast<uint64_t>(got) != total) {
            // Cut short by the end of the file (or interrupted), or bytes in
            // memory: part by part.
            for (size_t i = first; i < last; i++) {
                size_t r = read_at(file, parts[i].dest, parts[i].length, parts[i].file_offset);
                std::memset(parts[i].dest + r, 0, parts[i].length - r);
            }
        }
        first = last;
    }
}

}  // namespace

bool collect_audio_records(std::span<const byte_source> files, const rvf_xref_header* xref, wav_metadata* meta)
{
    size_t count = files.size();
    enum { seen_rvfi = 1, seen_wavi = 2, seen_rtci = 4, seen_idnt = 8, seen_all = 15 };
    int seen = 0;
    for (uint32_t i = 0; i < xref->entry_count && seen != seen_all; i++) {
        rvf_xref_entry e = entry_at(xref, i);
        if (e.file_number >= count)
            continue;
        const byte_source& file = files[e.file_number];
        rvf_block_header h;
        if (!rvf_read_block_header(file, e.offset, &h))
            continue;
        if (rvf_tag_is(h.block_type, "RVFI")) {
            rvf_read_record(file, e.offset, h.block_size, &meta->file_header);
            seen |= seen_rvfi;
        } else if (rvf_tag_is(h.block_type, "WAVI")) {
            rvf_read_record(file, e.offset, h.block_size, &meta->wavi);
            seen |= seen_wavi;
        } else if (rvf_tag_is(h.block_type, "RTCI")) {
            rvf_read_record(file, e.offset, h.block_size, &meta->rtci);
            seen |= seen_rtci;
        } else if (rvf_tag_is(h.block_type, "IDNT")) {
            rvf_read_record(file, e.offset, h.block_size, &meta->idnt);
            seen |= seen_idnt;
        }
    }
    return (seen & seen_wavi) != 0;
}

std::vector<audf_piece> collect_audf_pieces(std::span<const byte_source> files, const rvf_xref_header* xref)
{
    size_t count = files.size();
    std::vector<audf_piece> pieces;
    uint64_t stream = 0;
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e = entry_at(xref, i);
        if (e.kind != RVF_KIND_AUDF || e.file_number >= count)
            continue;
        const byte_source& file = files[e.file_number];
        rvf_block_header h;
        if (!rvf_read_block_header(file, e.offset, &h) || !rvf_tag_is(h.block_type, "AUDF"))
            continue;
        rvf_audf_header audf{};
        rvf_read_record(file, e.offset, h.block_size, &audf);
        // A filler that reaches past the block's end leaves no payload.
        uint64_t before_payload = sizeof(rvf_audf_header) + uint64_t{audf.frame_space};
        if (h.block_size <= before_payload || e.offset > max_file_offset - before_payload)
            continue;
        uint32_t length = static_cast<uint32_t>(h.block_size - before_payload);
        pieces.push_back({stream, e.offset + before_payload, length, e.file_number});
        stream += length;
    }
    return pieces;
}

uint64_t audio_bytes_present(std::span<const byte_source> files, const std::vector<audf_piece>& pieces)
{
    // No more than the files hold in all, however often the index lists a block.
    uint64_t held = 0;
    for (const byte_source& file : files) {
        int64_t size = source_size(file);
        held += size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    uint64_t present = 0;
    for (const audf_piece& piece : pieces) {
        if (piece.file_number >= files.size())
            continue;
        int64_t size = source_size(files[piece.file_number]);
        if (size <= 0 || static_cast<uint64_t>(size) <= piece.file_offset)
            continue;
        present += std::min<uint64_t>(piece.length, static_cast<uint64_t>(size) - piece.file_offset);
        if (present >= held)
            return held;
    }
    return present;
}

bool build_wav_layout(const recording& rec, int random_number, wav_layout* layout, bool clock_time_reference)
{
    layout->file_length = 0;
    layout->pieces.clear();
    std::memset(layout->header, 0, sizeof layout->header);
    if (!rec.has_main_header || !rvf_tag_is(rec.main_header.block_type, "RVFI"))
        return true;

    const rvf_xref_header* xref = recording_index(rec);
    if (!xref)
        return false;
    wav_metadata meta{};
    if (collect_audio_records(rec.files, xref, &meta) && meta.file_header.fps_numerator != 0) {
        layout->pieces = collect_audf_pieces(rec.files, xref);
        uint64_t data_length =
            wav_data_length(rec.frame_count, audio_bytes_present(rec.files, layout->pieces), meta);
        if (clock_time_reference && rec.has_frame0)
            meta.time_reference = wav_clock_time_reference(rec.frame0, meta);
        layout->file_length = WAV_HEADER_SIZE + data_length;
        build_wav_header(layout->header, meta, data_length, random_number);
    }
    return true;
}

void copy_wav_bytes(const wav_layout& layout, std::span<const byte_source> files, char* dest, uint64_t offset,
                    uint64_t n)
{
    size_t count = files.size();
    uint64_t done = 0;
    if (offset < WAV_HEADER_SIZE) {
        done = std::min<uint64_t>(WAV_HEADER_SIZE - offset, n);
        std::memcpy(dest, layout.header + offset, done);
    }
    if (done == n)
        return;
    uint64_t p = offset + done - WAV_HEADER_SIZE;
    const std::vector<audf_piece>& pieces = layout.pieces;
    // The last piece that starts at or before p.
    auto it = std::upper_bound(pieces.begin(), pieces.end(), p,
                               [](uint64_t pos, const audf_piece& piece) { return pos < piece.stream_start; });
    if (it != pieces.begin())
        --it;
    std::vector<file_part> parts;
    for (; done < n && it != pieces.end(); ++it) {
        uint64_t end = it->stream_start + it->length;
        if (p >= end)
            continue;
        uint64_t take = std::min(end - p, n - done);
        if (it->file_number < count)
            parts.push_back({it->file_number, it->file_offset + (p - it->stream_start), dest + done, take});
        else
            std::memset(dest + done, 0, take);
        done += take;
        p += take;
    }
    read_parts(files, parts);
    std::memset(dest + done, 0, n - done);
}
