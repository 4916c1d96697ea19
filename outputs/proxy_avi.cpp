// Positions in the file, for list s of n_s frames (every list but the last
// holds per_list frames):
//   list 0: RIFF 'AVI ', LIST hdrl (avih, a strl per stream with strh, strf
//           and its super index indx, LIST odml with dmlh), LIST movi (the
//           slots, ix00, ix01), idx1;
//   list s: RIFF 'AVIX', LIST movi (the slots, ix00, ix01).
// A slot: '00dc' chunk of the picture, '01wb' chunk of the frame's audio,
// 'JUNK' chunk up to the largest audio chunk. Standard index entries point
// at chunk data relative to the start of their RIFF list; idx1 entries at
// chunk headers relative to the 'movi' tag of the first list.
#include "outputs/proxy_avi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Target size of one RIFF list, 1 GiB. proxy_avi_plan packs frames up to about this size, which
// keeps the 32-bit chunk sizes and list-relative offsets from wrapping.
constexpr uint64_t list_limit = uint64_t{1} << 30;
// An 8-byte chunk header and the 24 fixed bytes that tail_bytes writes before the entries: 2 + 1 +
// 1 + 4 + 4 + 8 + 4.
constexpr uint64_t std_index_head = 8 + 24;
constexpr uint64_t dmlh_size = 248;
constexpr uint64_t max_lists = 65536;

uint32_t streams(const proxy_avi_layout& l)
{
    return l.audio ? 2 : 1;
}

// Lists before the last are full, the last holds the remainder, and a list past the end holds 0.
// With 1000 frames and per_list 258 the counts are 258, 258, 258 and 226.
uint64_t frames_in(const proxy_avi_layout& l, uint32_t s)
{
    uint64_t first = uint64_t{s} * l.per_list;
    return first >= l.format.frames ? 0 : std::min<uint64_t>(l.per_list, l.format.frames - first);
}

uint64_t std_indexes(const proxy_avi_layout& l, uint64_t n)
{
    return (std_index_head + 8 * n) * streams(l);
}

uint64_t idx1_size(const proxy_avi_layout& l, uint64_t n)
{
    return 8 + 16 * n * streams(l);
}

// Must equal, byte for byte, what head_bytes writes, because every later position is computed from
// it. Each 12 is a LIST or RIFF header with its type tag, each other 8 a chunk header. One list
// without audio gives 540 bytes, and each further list adds 16 per stream for its super index
// entry.
uint64_t head_size(bool audio, uint64_t lists)
{
    uint64_t strl_video = 12 + (8 + 56) + (8 + 40) + (8 + 24 + 16 * lists);
    uint64_t strl_audio = audio ? 12 + (8 + 56) + (8 + 18) + (8 + 24 + 16 * lists) : 0;
    uint64_t hdrl = 12 + (8 + 56) + strl_video + strl_audio + 12 + 8 + dmlh_size;
    return 12 + hdrl + 12;
}

uint64_t list_size(const proxy_avi_layout& l, uint32_t s)
{
    uint64_t n = frames_in(l, s);
    if (s == 0)
        return l.head + n * l.slot + std_indexes(l, n) + idx1_size(l, n);
    // 24 is the RIFF header with 'AVIX' plus the LIST header with 'movi'. These lists have no
    // idx1.
    return 24 + n * l.slot + std_indexes(l, n);
}

uint64_t list_start(const proxy_avi_layout& l, uint32_t s)
{
    if (s == 0)
        return 0;
    // Only the last list can be short, so all lists between the first and list s have the size of
    // list 1. For s = 1 the factor is 0, and a short list 1 does no harm.
    return list_size(l, 0) + uint64_t{s - 1} * list_size(l, 1);
}

// Where the slots of list s start.
uint64_t slots_start(const proxy_avi_layout& l, uint32_t s)
{
    return list_start(l, s) + (s == 0 ? l.head : 24);
}

// Appends little-endian fields to a vector it does not own. The size given to chunk() leaves out
// the 8-byte header itself, as RIFF requires.
struct writer {
    std::vector<uint8_t>& out;
    void tag(const char* t)
    {
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(t[i]));
    }
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v)), u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); }
    void u64(uint64_t v) { u32(uint32_t(v)), u32(uint32_t(v >> 32)); }
    void zeros(size_t n) { out.resize(out.size() + n, 0); }
    void chunk(const char* t, uint64_t size) { tag(t), u32(static_cast<uint32_t>(size)); }
};

// Saturates instead of wrapping, so a rate or total too large for its header field reads as the
// maximum and not as a small, false number.
uint32_t clip32(uint64_t v)
{
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// Writes one entry per RIFF list: the absolute file position of that list's standard index, its
// size with header, and its duration in stream ticks (frames for video, sample blocks for audio).
void super_index(writer& w, const proxy_avi_layout& l, const char* chunk_id, bool audio_stream)
{
    w.chunk("indx", 24 + 16 * uint64_t{l.lists});
    w.u16(4);
    w.u8(0);
    w.u8(0);            // an index of indexes
    w.u32(l.lists);
    w.tag(chunk_id);
    w.zeros(12);
    for (uint32_t s = 0; s < l.lists; s++) {
        uint64_t n = frames_in(l, s);
        // The standard indexes follow the slots, video first, so the audio index lies one whole
        // video index further on.
        uint64_t at = slots_start(l, s) + n * l.slot + (audio_stream ? std_index_head + 8 * n : 0);
        w.u64(at);
        w.u32(static_cast<uint32_t>(std_index_head + 8 * n));
        if (audio_stream) {
            uint64_t a0, a1, b0, b1;
            proxy_avi_frame_audio(l, static_cast<uint32_t>(uint64_t{s} * l.per_list), &a0, &a1);
            proxy_avi_frame_audio(l, static_cast<uint32_t>(uint64_t{s} * l.per_list + n - 1), &b0, &b1);
            // With no frames, the "last frame" number computed above has wrapped. The test on n
            // discards that result.
            w.u32(clip32(n ? (b1 - a0) / l.block_align : 0));
        } else {
            w.u32(static_cast<uint32_t>(n));
        }
    }
}

// The bytes of list 0 before its first slot.
std::vector<uint8_t> head_bytes(const proxy_avi_layout& l)
{
    std::vector<uint8_t> out;
    out.reserve(l.head);
    writer w{out};
    const proxy_avi_format& f = l.format;
    w.chunk("RIFF", list_size(l, 0) - 8);
    w.tag("AVI ");
    // The hdrl list is the head without the 12-byte RIFF header, its own 8-byte header and the
    // 12-byte movi header at the end.
    w.chunk("LIST", l.head - 12 - 8 - 12);
    w.tag("hdrl");
    w.chunk("avih", 56);
    // Microseconds per frame: 25/1 gives 40000, 30000/1001 gives 33367.
    w.u32(clip32(static_cast<uint64_t>(std::llround(1e6 * f.fps_denominator / f.fps_numerator))));
    w.u32(clip32(l.slot * f.fps_numerator / f.fps_denominator));
    w.u32(0);
    w.u32(0x10 | 0x100);        // has an index, interleaved
    // Counts the frames of the first list alone; the count for the whole file goes into dmlh
    // below.
    w.u32(static_cast<uint32_t>(frames_in(l, 0)));
    w.u32(0);
    w.u32(streams(l));
    w.u32(clip32(l.slot));
    w.u32(f.width);
    w.u32(f.height);
    w.zeros(16);

    uint64_t strl_video = 4 + (8 + 56) + (8 + 40) + (8 + 24 + 16 * uint64_t{l.lists});
    w.chunk("LIST", strl_video);
    w.tag("strl");
    w.chunk("strh", 56);
    w.tag("vids");
    w.tag("UYVY");
    w.u32(0);
    w.u32(0);
    w.u32(0);
    // Scale, then rate: rate / scale is frames per second, so 30000/1001 is kept exactly.
    w.u32(f.fps_denominator);
    w.u32(f.fps_numerator);
    w.u32(0);
    w.u32(f.frames);
    w.u32(clip32(l.video_bytes));
    w.u32(UINT32_MAX);
    w.u32(0);
    // The casts cut nothing in a file with frames, since proxy_avi_plan drops all frames when a
    // dimension exceeds 16 bits.
    w.u16(0), w.u16(0), w.u16(static_cast<uint16_t>(f.width)), w.u16(static_cast<uint16_t>(f.height));
    w.chunk("strf", 40);
    w.u32(40);
    w.u32(f.width);
    w.u32(f.height);
    w.u16(1);
    w.u16(16);
    w.tag("UYVY");
    w.u32(clip32(l.video_bytes));
    w.zeros(16);
    super_index(w, l, "00dc", false);

    if (l.audio) {
        uint64_t strl_audio = 4 + (8 + 56) + (8 + 18) + (8 + 24 + 16 * uint64_t{l.lists});
        uint64_t a0, a1;
        // The stream length is the end of the last frame's audio and not audio_bytes, because that
        // frame is capped at audio_max and may leave a remainder out.
        proxy_avi_frame_audio(l, f.frames ? f.frames - 1 : 0, &a0, &a1);
        uint64_t total = f.frames ? a1 : 0;
        w.chunk("LIST", strl_audio);
        w.tag("strl");
        w.chunk("strh", 56);
        w.tag("auds");
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        // One tick is one sample block: 16-bit stereo at 48000 Hz has scale 4 and rate 192000,
        // which is 48000 blocks per second.
        w.u32(l.block_align);
        w.u32(clip32(uint64_t{f.sampling_rate} * l.block_align));
        w.u32(0);
        w.u32(clip32(total / l.block_align));
        w.u32(clip32(l.audio_max));
        w.u32(UINT32_MAX);
        w.u32(l.block_align);
        w.zeros(8);
        w.chunk("strf", 18);
        w.u16(1);
        w.u16(f.channels);
        w.u32(f.sampling_rate);
        w.u32(clip32(uint64_t{f.sampling_rate} * l.block_align));
        w.u16(static_cast<uint16_t>(l.block_align));
        w.u16(f.bits);
        w.u16(0);
        super_index(w, l, "01wb", true);
    }
    w.chunk("LIST", 4 + 8 + dmlh_size);
    w.tag("odml");
    w.chunk("dmlh", dmlh_size);
    w.u32(f.frames);
    w.zeros(dmlh_size - 4);

    uint64_t n = frames_in(l, 0);
    // Covers the slots and the standard indexes. idx1 follows the movi list as its sibling, so it
    // counts in the RIFF size but not here.
    w.chunk("LIST", 4 + n * l.slot + std_indexes(l, n));
    w.tag("movi");
    return out;
}

// The bytes of list s after its slots: the standard indexes, and for the
// first list idx1.
std::vector<uint8_t> tail_bytes(const proxy_avi_layout& l, uint32_t s)
{
    std::vector<uint8_t> out;
    writer w{out};
    uint64_t n = frames_in(l, s);
    uint64_t base = list_start(l, s);
    uint64_t slots = slots_start(l, s);
    uint32_t first = static_cast<uint32_t>(uint64_t{s} * l.per_list);
    for (int stream = 0; stream < static_cast<int>(streams(l)); stream++) {
        w.chunk(stream ? "ix01" : "ix00", 24 + 8 * n);
        w.u16(2);
        w.u8(0);
        w.u8(1);        // an index of chunks
        w.u32(static_cast<uint32_t>(n));
        w.tag(stream ? "01wb" : "00dc");
        w.u64(base);
        w.u32(0);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t slot = slots + i * l.slot;
            if (stream == 0) {
                // Skips the 8-byte chunk header, since these entries point at data. The audio
                // entry below skips two headers and the picture.
                w.u32(static_cast<uint32_t>(slot + 8 - base));
                w.u32(static_cast<uint32_t>(l.video_bytes));
            } else {
                uint64_t a0, a1;
                proxy_avi_frame_audio(l, first + static_cast<uint32_t>(i), &a0, &a1);
                w.u32(static_cast<uint32_t>(slot + 16 + l.video_bytes - base));
                // The size is the frame's real audio, without the JUNK filling. In a standard
                // index the top bit of the size marks a frame that is not a key frame; slots of at
                // most 512 MiB leave it clear.
                w.u32(static_cast<uint32_t>(a1 - a0));
            }
        }
    }
    if (s == 0) {
        // Position of the 'movi' tag, the last 4 bytes of the head, so the first slot gets offset
        // 4.
        uint64_t movi = l.head - 4;
        w.chunk("idx1", 16 * n * streams(l));
        for (uint64_t i = 0; i < n; i++) {
            uint64_t slot = slots + i * l.slot;
            w.tag("00dc");
            // Key frame flag: each uncompressed picture stands alone.
            w.u32(0x10);
            w.u32(static_cast<uint32_t>(slot - movi));
            w.u32(static_cast<uint32_t>(l.video_bytes));
            if (l.audio) {
                uint64_t a0, a1;
                proxy_avi_frame_audio(l, static_cast<uint32_t>(i), &a0, &a1);
                w.tag("01wb");
                w.u32(0x10);
                w.u32(static_cast<uint32_t>(slot + 8 + l.video_bytes - movi));
                w.u32(static_cast<uint32_t>(a1 - a0));
            }
        }
    }
    return out;
}

// Copies the part of [start, start + length) of the file that the request
// [offset, offset + n) covers; `fill` makes bytes [at, at + count) of the
// region into dest.
template <typename Fill>
bool copy_region(uint64_t start, uint64_t length, uint64_t offset, uint64_t n, uint8_t* dest, Fill fill)
{
    // For a region at 100 of length 50 and a request at 80 for 60 bytes, lo is 100 and hi 140:
    // fill makes bytes 0 to 39 of the region at dest + 20. Without overlap fill is not called, and
    // that counts as success.
    uint64_t lo = std::max(start, offset), hi = std::min(start + length, offset + n);
    if (lo >= hi)
        return true;
    return fill(lo - start, hi - lo, dest + (lo - offset));
}

bool copy_bytes(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t count, uint8_t* dest)
{
    // Fails when the generated bytes are shorter than the layout says, as when head_size and
    // head_bytes disagree.
    if (at + count > bytes.size())
        return false;
    std::memcpy(dest, bytes.data() + at, count);
    return true;
}

std::vector<uint8_t> chunk_header(const char* tag, uint64_t size)
{
    std::vector<uint8_t> out;
    writer w{out};
    w.chunk(tag, size);
    return out;
}

}  // namespace

// Cleans the format and fixes every size the other functions use. The steps build on each other:
// audio, slot, frames per list, number of lists, head, total size. It does not fail; a picture
// that cannot be stored gives a valid layout with no frames.
proxy_avi_layout proxy_avi_plan(const proxy_avi_format& format)
{
    proxy_avi_layout l;
    l.format = format;
    proxy_avi_format& f = l.format;
    // Must come first, as the numerator and denominator are divisors here and in the header.
    if (f.fps_numerator == 0 || f.fps_denominator == 0) {
        f.fps_numerator = 25;
        f.fps_denominator = 1;
    }
    // UYVY stores two pixels in four bytes, so an odd width has no whole row.
    if (f.width == 0 || f.height == 0 || f.width % 2 || f.width > 65534 || f.height > 65535)
        f.frames = 0;
    l.block_align = uint32_t{f.channels} * f.bits / 8;
    // A frame's audio must fit its slot with room to spare, like its picture.
    unsigned __int128 per_frame_bytes = (static_cast<unsigned __int128>(f.fps_denominator) * f.sampling_rate /
                                             f.fps_numerator + 1) * l.block_align;
    // The + 1 above allows for rounding: at 30000/1001 and 48000 Hz a frame lasts 1601.6 blocks,
    // so frames hold 1601 or 1602, and with 4-byte blocks the maximum is 6408 bytes. Even blocks
    // keep chunks at even lengths, so no RIFF pad byte is needed.
    l.audio = f.channels && f.sampling_rate && l.block_align && l.block_align % 2 == 0 &&
              per_frame_bytes <= list_limit / 4;
    if (!l.audio) {
        l.block_align = 0;
        f.audio_bytes = 0;
    } else {
        // Drops a partial block at the end, so audio ranges end on block boundaries.
        f.audio_bytes -= f.audio_bytes % l.block_align;
    }
    l.video_bytes = uint64_t{f.width} * f.height * 2;
    if (l.audio) {
        // Frame k's audio starts at the block the video's time reaches.
        l.audio_max = static_cast<uint64_t>(per_frame_bytes);
    }
    // Every slot has the same size, whatever audio its frame holds, so a frame's position is plain
    // arithmetic. The last 8 is the JUNK header.
    l.slot = 8 + l.video_bytes + (l.audio ? 8 + l.audio_max + 8 : 0);
    // A frame must fit a list with room to spare (its chunk sizes are 32-bit).
    if (l.slot > list_limit / 2)
        f.frames = 0;
    // The head grows with the number of lists, which depends on per_list, which depends on the
    // head. Assuming one list per frame, up to max_lists, breaks the circle.
    uint64_t worst_head = head_size(l.audio, std::min<uint64_t>(std::max<uint32_t>(f.frames, 1), max_lists));
    uint64_t room = list_limit > worst_head + 64 ? list_limit - worst_head - 64 : 0;
    // Each frame costs its slot and, per stream, 8 bytes of standard index and 16 of idx1. For
    // 1000 silent frames of 1920 × 1080, room is 1073725236 and a frame takes 4147232, which gives
    // 258 per list and 4 lists.
    uint64_t per_list = room / (l.slot + 24 * uint64_t{streams(l)});
    // A single frame larger than the limit still gets a list of its own.
    l.per_list = static_cast<uint32_t>(std::clamp<uint64_t>(per_list, 1, UINT32_MAX));
    // Beyond max_lists lists (64 TiB) the frames are left out.
    f.frames = static_cast<uint32_t>(std::min<uint64_t>(f.frames, uint64_t{l.per_list} * max_lists));
    l.lists = f.frames == 0 ? 1 : static_cast<uint32_t>((uint64_t{f.frames} + l.per_list - 1) / l.per_list);
    l.head = head_size(l.audio, l.lists);
    // list_start and list_size read per_list, lists and head, so this comes last.
    l.size = list_start(l, l.lists - 1) + list_size(l, l.lists - 1);
    return l;
}

// Gives the byte range of frame k in the audio data. Both ends are computed from the start of the
// recording, so rounding does not add up and neighbouring frames share a boundary. In the
// 30000/1001 example frame 0 gets 0 to 6404 and frame 1 gets 6404 to 12812.
void proxy_avi_frame_audio(const proxy_avi_layout& l, uint32_t k, uint64_t* start, uint64_t* end)
{
    if (!l.audio) {
        *start = *end = 0;
        return;
    }
    const proxy_avi_format& f = l.format;
    auto at = [&](uint64_t frame) {
        unsigned __int128 samples =
            static_cast<unsigned __int128>(frame) * f.fps_denominator * f.sampling_rate / f.fps_numerator;
        uint64_t bytes = static_cast<uint64_t>(std::min<unsigned __int128>(samples * l.block_align, f.audio_bytes));
        return bytes;
    };
    *start = at(k);
    *end = k + 1 >= f.frames ? f.audio_bytes : at(uint64_t{k} + 1);
    if (*end < *start)
        *end = *start;
    // The last frame takes all audio that remains; what exceeds its slot is left out.
    if (*end - *start > l.audio_max)
        *end = *start + l.audio_max;
}

// Produces any byte range of the file without building the rest: only parts that overlap the
// request are generated, and the sources are asked only for the bytes needed. Returns false for a
// range beyond the file or when a source fails; dest may then be partly filled.
bool proxy_avi_read(const proxy_avi_layout& l, uint8_t* dest, uint64_t offset, uint64_t n,
                    const proxy_video_source& video, const proxy_audio_source& audio)
{
    // Compared by subtraction, so that a huge n cannot wrap offset + n.
    if (offset > l.size || n > l.size - offset)
        return false;
    bool ok = true;
    for (uint32_t s = 0; s < l.lists && ok; s++) {
        uint64_t start = list_start(l, s), size = list_size(l, s);
        if (start >= offset + n || start + size <= offset)
            continue;
        uint64_t frames = frames_in(l, s);
        uint64_t slots = slots_start(l, s);
        // The list's own bytes before its slots.
        ok = copy_region(start, slots - start, offset, n, dest, [&](uint64_t at, uint64_t count, uint8_t* d) {
            if (s == 0)
                return copy_bytes(head_bytes(l), at, count, d);
            std::vector<uint8_t> out;
            writer w{out};
            w.chunk("RIFF", size - 8);
            w.tag("AVIX");
            w.chunk("LIST", 4 + frames * l.slot + std_indexes(l, frames));
            w.tag("movi");
            return copy_bytes(out, at, count, d);
        });
        // The slots the request covers.
        uint64_t lo = std::max(offset, slots), hi = std::min(offset + n, slots + frames * l.slot);
        // Starts directly at the slot that holds the first requested byte. When the request misses
        // the slots, starting at `frames` skips the loop.
        for (uint64_t i = lo < hi ? (lo - slots) / l.slot : frames; ok && i < frames && slots + i * l.slot < hi; i++) {
            uint32_t k = static_cast<uint32_t>(uint64_t{s} * l.per_list + i);
            uint64_t at = slots + i * l.slot;
            uint64_t a0, a1;
            proxy_avi_frame_audio(l, k, &a0, &a1);
            uint64_t a = a1 - a0;
            auto header = [&](const char* tag, uint64_t chunk) {
                // Captures by value, because the returned function outlives the parameters tag and
                // chunk.
                return [=](uint64_t from, uint64_t count, uint8_t* d) {
                    return copy_bytes(chunk_header(tag, chunk), from, count, d);
                };
            };
            ok = copy_region(at, 8, offset, n, dest, header("00dc", l.video_bytes)) &&
                 copy_region(at + 8, l.video_bytes, offset, n, dest,
                             [&](uint64_t from, uint64_t count, uint8_t* d) { return video(k, from, count, d); });
            if (ok && l.audio) {
                uint64_t p = at + 8 + l.video_bytes;
                // The JUNK header is written even when its chunk is empty, so that the four parts
                // always add up to the fixed slot size.
                ok = copy_region(p, 8, offset, n, dest, header("01wb", a)) &&
                     copy_region(p + 8, a, offset, n, dest,
                                 [&](uint64_t from, uint64_t count, uint8_t* d) { return audio(a0 + from, count, d); }) &&
                     copy_region(p + 8 + a, 8, offset, n, dest, header("JUNK", l.audio_max - a)) &&
                     copy_region(p + 16 + a, l.audio_max - a, offset, n, dest, [](uint64_t, uint64_t count, uint8_t* d) {
                         std::memset(d, 0, count);
                         return true;
                     });
            }
        }
        uint64_t tail = slots + frames * l.slot;
        // tail_bytes builds the indexes of the whole list even for a few bytes, so many small
        // reads there repeat that work.
        ok = ok && copy_region(tail, start + size - tail, offset, n, dest, [&](uint64_t at, uint64_t count, uint8_t* d) {
            return copy_bytes(tail_bytes(l, s), at, count, d);
        });
    }
    return ok;
}
