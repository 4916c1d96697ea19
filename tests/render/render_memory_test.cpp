// A rendering's working memory in the cache's budget: reserved with its file,
// given back when the producer is done, and a rendering larger than the
// whole budget refused with one message for the mount; the figures grow with
// what the settings switch on and with the payload the file holds.
#include "render/render_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct reservation {
    uint64_t file_bytes;
    uint64_t working_bytes;
    uint64_t bytes_while_rendering = 0;  // the cache's bytes seen by the producer
};

// Reserves the job's file and working memory, gives the working part back
// and makes the file.
int produce(rendering& e, reservation& r)
{
    if (int status = reserve_rendering(e, r.file_bytes, r.working_bytes); status != 0)
        return status;
    r.bytes_while_rendering = e.owner->bytes;
    cache_return(e, r.working_bytes);
    return rendering_bytes_allocate(e.data, r.file_bytes, true);
}

rendering* render(render_cache& cache, const std::string& path, reservation& r)
{
    int created;
    rendering* e = cache_get(cache, path, [&](rendering& x) { return produce(x, r); }, &created, false);
    EXPECT_NE(e, nullptr);
    return e;
}

TEST(RenderMemory, WorkingMemoryIsHeldWhileRenderingAndGivenBackAfter)
{
    render_cache cache;
    cache.budget = 1000;
    reservation r{300, 500};
    rendering* e = render(cache, "/A.RVF/A_000000.dng", r);
    ASSERT_TRUE(e->ready.load());
    EXPECT_EQ(r.bytes_while_rendering, 800u);
    EXPECT_EQ(cache.bytes, 300u);
    EXPECT_EQ(e->charged, 300u);
    cache_unhold(cache, e);
}

// Too large for the whole budget: the file alone, or with its working memory.
// Each is refused at once with ENOMEM, and the mount says so once, naming the
// first: the file's size, or the file and its working memory when the file
// alone would fit.
TEST(RenderMemory, TooLargeForTheBudgetIsRefusedAndNamedOnce)
{
    struct too_large {
        uint64_t file_bytes, working_bytes;
        const char* named;
    };
    const too_large cases[] = {
        {4212736, 100, "frame of 4212736 bytes does not fit the cache of 1 MiB\n"},
        {1000000, 100000, "frame of 1100000 bytes does not fit the cache of 1 MiB\n"},
    };
    for (const too_large& c : cases) {
        render_cache cache;
        cache.budget = 1 << 20;
        testing::internal::CaptureStderr();
        for (int k = 0; k < 3; k++) {
            reservation r{c.file_bytes, c.working_bytes};
            rendering* e = render(cache, "/A.RVF/A_00000" + std::to_string(k) + ".dng", r);
            EXPECT_FALSE(e->ready.load());
            EXPECT_EQ(e->error, -ENOMEM);
            cache_unhold(cache, e);
        }
        // A rendering that fits is not held up by those refused.
        reservation fits{1000, 1000};
        rendering* e = render(cache, "/A.RVF/A_000009.dng", fits);
        EXPECT_TRUE(e->ready.load());
        cache_unhold(cache, e);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.named);
        EXPECT_EQ(cache.bytes, 1000u);
    }
}

frame_headers frame_of(uint16_t width, uint16_t height, uint16_t video_class = 0)
{
    frame_headers fh{};
    fh.rawi.x_res = width;
    fh.rawi.y_res = height;
    fh.rawi.raw_info.bits_per_pixel = 14;
    fh.file_header.video_class = video_class;
    return fh;
}

// Every correction switched on adds its scratch; what the decoders stage
// grows with the payload they are given (packed frames no further than the
// packed frame, lossless JPEG at most one sample per bit), and LZMA with the
// frame it decompresses to.
TEST(RenderMemory, FiguresFollowTheSettingsAndThePayload)
{
    const frame_headers fh = frame_of(1920, 1080);
    const uint64_t samples = 1920 * 1080;
    settings_values none;
    const uint64_t plain = corrections_scratch_bytes(fh, none, 4);
    EXPECT_LT(plain, uint64_t{1} << 20);
    struct on {
        const char* name;
        void (*set)(settings_values&);
        uint64_t at_least;
    };
    const on cases[] = {
        {"bad pixels", [](settings_values& s) { s.badpix = 1; }, 12 * samples},
        {"pattern noise", [](settings_values& s) { s.fix_pattern_noise = 1; }, 6 * samples},
        {"dual-ISO merge", [](settings_values& s) { s.dual_iso = 1; }, 2 * samples},
        {"dual-ISO reconstruction", [](settings_values& s) { s.dual_iso = 2; }, 60 * samples},
        {"chroma smoothing", [](settings_values& s) { s.chroma_smooth = 5; }, samples / 2},
        // Stripes: a 16-bit bin for each of the 24 pairs every 8 samples compare.
        {"stripes", [](settings_values& s) { s.stripes = 1; }, 6 * samples},
    };
    for (const on& c : cases) {
        settings_values s;
        c.set(s);
        EXPECT_GE(corrections_scratch_bytes(fh, s, 4), c.at_least) << c.name;
        EXPECT_GE(dng_working_bytes(fh, s, 1000, 4), c.at_least) << c.name;
    }

    EXPECT_EQ(decode_staging_bytes(fh, 0), 64u);
    EXPECT_EQ(decode_staging_bytes(fh, 3628800), 3628800u + 64);
    EXPECT_EQ(decode_staging_bytes(fh, uint64_t{1} << 40), 2 * samples + 4 + 64);
    EXPECT_GE(decode_staging_bytes(frame_of(1920, 1080, RVF_VIDEO_LJ92), 1000), 17000u);
    EXPECT_GE(decode_staging_bytes(frame_of(1920, 1080, RVF_VIDEO_LZMA), 1000), 4 * samples);
    EXPECT_GE(gif_working_bytes(fh, 1000), 2 * samples);
}

}  // namespace
