// The proxy movie layout's arithmetic: sizes from the format, every byte
// made the same whatever the read size, RIFF lists of at most 1 GiB, and
// formats no camera writes staying inside their numbers.
#include "outputs/proxy_avi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// The byte for position p of frame k is k * 7 + p, cut to 8 bits. Because it depends on the
// absolute position and not on where a read began, a frame fetched in pieces must equal one
// fetched whole: frame 2 at position 5 gives 19 either way.
bool video(uint32_t k, uint64_t at, uint64_t n, uint8_t* d)
{
    for (uint64_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(k * 7 + at + i);
    return true;
}

// The pattern repeats every 251 bytes, which shares no factor with the 7680 audio bytes of a PAL
// frame, so audio taken from the neighbouring frame's place shows up as different bytes.
bool audio(uint64_t at, uint64_t n, uint8_t* d)
{
    for (uint64_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>((at + i) % 251);
    return true;
}

// Joins reads of `step` bytes, the last one cut to what is left of the file. `step` must not be
// zero, or the loop would not advance.
std::vector<uint8_t> read_all(const proxy_avi_layout& l, uint64_t step)
{
    std::vector<uint8_t> out(l.size);
    for (uint64_t at = 0; at < l.size; at += step)
        EXPECT_TRUE(proxy_avi_read(l, out.data() + at, at, std::min(step, l.size - at), video, audio));
    return out;
}

proxy_avi_format pal()
{
    proxy_avi_format f;
    f.width = 32;
    f.height = 18;
    f.frames = 25;
    f.channels = 2;
    f.bits = 16;
    f.sampling_rate = 48000;
    // One second of sound: 25 frames of 1920 samples at 4 bytes each, 192000 bytes. Tests that
    // change the frame count set this again to match.
    f.audio_bytes = 25 * 1920 * 4;
    return f;
}

TEST(ProxyAvi, SameBytesForEveryReadSize)
{
    // The second format has no channels but still states its audio bytes, so the plan has to cope
    // with the two disagreeing.
    for (proxy_avi_format f : {pal(), [] { proxy_avi_format s = pal(); s.channels = 0; return s; }()}) {
        proxy_avi_layout l = proxy_avi_plan(f);
        std::vector<uint8_t> whole = read_all(l, l.size);
        for (uint64_t step : {1ull, 7ull, 4096ull, 131072ull})
            EXPECT_EQ(read_all(l, step), whole) << step;
        EXPECT_EQ(0, std::memcmp(whole.data(), "RIFF", 4));
        uint32_t riff;
        std::memcpy(&riff, whole.data() + 4, 4);
        // A RIFF size leaves out its own 8-byte id and size field, so a file of one list is
        // exactly 8 bytes longer than the field says.
        EXPECT_EQ(riff + 8ull, l.size);
    }
}

TEST(ProxyAvi, AudioOfEveryFrameCoversTheStreamOnce)
{
    proxy_avi_format f = pal();
    f.fps_numerator = 30000;
    f.fps_denominator = 1001;
    f.frames = 1000;
    // Comes to 6406400 bytes, or 6406.4 for each frame. That is no whole number of 4-byte samples,
    // so the shares have to differ from frame to frame. The product passes 32 bits before the
    // division, hence the 64-bit start.
    f.audio_bytes = uint64_t{1000} * 1001 * 192000 / 30000;
    proxy_avi_layout l = proxy_avi_plan(f);
    uint64_t expect = 0;
    for (uint32_t k = 0; k < f.frames; k++) {
        uint64_t a, b;
        proxy_avi_frame_audio(l, k, &a, &b);
        // Each share starts where the one before ended: no gap and no overlap.
        ASSERT_EQ(a, expect) << k;
        ASSERT_LE(b - a, l.audio_max);
        ASSERT_EQ((b - a) % 4, 0u);
        expect = b;
    }
    EXPECT_EQ(expect, f.audio_bytes - f.audio_bytes % 4);
}

TEST(ProxyAvi, ListsStayWithinOneGibibyte)
{
    proxy_avi_format f = pal();
    f.width = 1920;
    f.height = 1080;
    f.frames = 2000;
    f.audio_bytes = uint64_t{2000} * 7680;
    proxy_avi_layout l = proxy_avi_plan(f);
    EXPECT_GT(l.lists, 1u);
    // Upper bound for the first list: its head, the frame slots, and an index of 16 bytes for each
    // of two chunks a frame.
    EXPECT_LE(l.head + uint64_t{l.per_list} * (l.slot + 48) + 8 + 16 * 2 * uint64_t{l.per_list}, 1ull << 30);
    // Together with the next check this makes `lists` the smallest count that holds all frames.
    EXPECT_EQ(uint64_t{l.per_list} * (l.lists - 1) < f.frames, true);
    EXPECT_GE(uint64_t{l.per_list} * l.lists, f.frames);
    // The second list starts where the first one's RIFF size says.
    uint8_t head[12];
    ASSERT_TRUE(proxy_avi_read(l, head, 0, 12, video, audio));
    uint32_t first;
    std::memcpy(&first, head + 4, 4);
    uint8_t second[12];
    ASSERT_TRUE(proxy_avi_read(l, second, first + 8ull, 12, video, audio));
    EXPECT_EQ(0, std::memcmp(second, "RIFF", 4));
    EXPECT_EQ(0, std::memcmp(second + 8, "AVIX", 4));
}

TEST(ProxyAvi, FormatsNoCameraWrites)
{
    struct odd {
        uint32_t width, height, frames, num, den;
        uint16_t channels, bits;
        uint32_t rate;
    };
    for (odd o : {odd{0, 0, 10, 25, 1, 2, 16, 48000}, odd{33, 18, 10, 25, 1, 2, 16, 48000},
                  odd{65534, 65535, UINT32_MAX, 1, 1000000, 65535, 65535, UINT32_MAX},
                  odd{32, 18, 10, 0, 0, 2, 16, 48000}, odd{32, 18, 10, UINT32_MAX, 1, 1, 8, 44100},
                  odd{32, 18, UINT32_MAX, 25, 1, 2, 16, 48000}}) {
        proxy_avi_format f;
        f.width = o.width, f.height = o.height, f.frames = o.frames;
        f.fps_numerator = o.num, f.fps_denominator = o.den;
        f.channels = o.channels, f.bits = o.bits, f.sampling_rate = o.rate;
        // An audio length far beyond what any of these formats needs, so sums over it are tested
        // near the top of 64 bits.
        f.audio_bytes = UINT64_MAX / 4;
        proxy_avi_layout l = proxy_avi_plan(f);
        ASSERT_GT(l.size, 0u);
        std::vector<uint8_t> start(std::min<uint64_t>(l.size, 65536));
        EXPECT_TRUE(proxy_avi_read(l, start.data(), 0, start.size(), video, audio));
        uint8_t end[64];
        uint64_t n = std::min<uint64_t>(64, l.size);
        EXPECT_TRUE(proxy_avi_read(l, end, l.size - n, n, video, audio));
        // A read starting at the very end fails; it does not succeed with nothing delivered.
        EXPECT_FALSE(proxy_avi_read(l, end, l.size, 1, video, audio));
    }
}

}  // namespace
