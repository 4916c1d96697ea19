// A DNG's samples with the raw corrections on are those of the corrections
// run one after the other over the whole frame in their fixed order (the
// stripe gains measured on the first frame rendered, once it is repaired and
// smoothed, and applied to every frame), whatever pass renders them and for
// any number of workers: frames of a written recording, rendered in turn.
#include "container/frame_headers.h"
#include "container/recording.h"
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/frame_view_of.h"
#include "corrections/raw2ev.h"
#include "corrections/stripes.h"
#include "render/mount_state.h"
#include "render/render_job.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct corrections_case {
    const char* name;
    int badpix;
    int chroma;
    int stripes;
};

const corrections_case cases[] = {
    {"bad_pixels_chroma_2_stripes", 1, 2, 1},
    {"aggressive_chroma_5", 2, 5, 0},
    {"bad_pixels_chroma_3_stripes", 1, 3, 1},
    {"bad_pixels_stripes", 1, 0, 1},
    {"bad_pixels", 1, 0, 0},
    {"chroma_2_stripes", 0, 2, 1},
};

void PrintTo(const corrections_case& c, std::ostream* os) { *os << c.name; }

class ProcessFrame : public testing::TestWithParam<corrections_case> {
protected:
    static void SetUpTestSuite()
    {
        get_raw2ev(0);
        get_ev2raw();
    }
};

// Bright samples from the writer's pattern, with hot and cold samples
// planted side by side and above one another and a gain on every eighth
// column, so that every step changes the frame.
rvfw_recording planted_clip(const rvfw_clip_options& o, std::vector<std::vector<uint16_t>>& frames)
{
    rvfw_recording clip;
    rvfw_add(clip, 0, rvfw_file_header(0, o.group_id));
    rvfw_add(clip, 0, rvfw_rawi(1, o.width, o.height, o.bits));
    rvfw_add(clip, 0, rvfw_idnt(3, "Canon EOS 5D Mark III", 0x80000285, "012345678901"));
    for (uint32_t k = 0; k < o.frames; k++) {
        std::vector<uint16_t> s = rvfw_clip_samples(o, k);
        for (size_t i = 0; i < s.size(); i++) {
            const size_t x = i % o.width;
            uint32_t v = 3000 + s[i] % 4096;
            if (x % 8 == 5)
                v = v * 105 / 100;
            if ((i * 2654435761u + k) % 97 == 0)
                v = (i / o.width) % 3 ? 16000 : 40;
            s[i] = uint16_t(v);
        }
        for (size_t i = 0; i + 2 * o.width + 2 < s.size(); i++)
            if (s[i] == 16000)
                s[i + 2] = s[i + 2 * o.width] = 16001;
        const rvfw_bytes payload = rvfw_pack(s.data(), s.size(), o.bits);
        rvfw_add(clip, 0, rvfw_vidf(o.first_frame_us + k * o.frame_us, k, payload));
        frames.push_back(s);
    }
    return clip;
}

TEST_P(ProcessFrame, SamplesAsTheStepsOneAfterTheOther)
{
    const corrections_case& c = GetParam();
    scratch_dir dir;
    rvfw_clip_options o;
    o.width = 208;
    o.height = 150;
    o.frames = 3;
    std::vector<std::vector<uint16_t>> frames;
    const std::string path = dir.file("A001.RVF");
    ASSERT_TRUE(rvfw_write(planted_clip(o, frames), path));
    recording_ref rec = recording_open(path.c_str());
    ASSERT_NE(rec, nullptr);

    // The reference: each step over the whole frame, in turn.
    std::vector<std::vector<uint16_t>> expected = frames;
    stripe_records gains;
    for (uint32_t k = 0; k < o.frames; k++) {
        frame_headers fh;
        ASSERT_TRUE(recording_frame_headers(*rec, k, &fh));
        const frame_view v = frame_view_of(fh, expected[k].data());
        if (c.badpix)
            fix_bad_pixels_in_order(v, c.badpix == 2, false);
        if (c.chroma)
            chroma_smooth_frame(v, c.chroma, nullptr);
        if (c.stripes) {
            const stripe_record* r = get_stripe_record(gains, "one", v, fh.rawi.raw_info.raw_frame_size, nullptr);
            ASSERT_NE(r, nullptr);
            ASSERT_TRUE(r->needs_correction);
            apply_stripe_factors(v, r, nullptr);
        }
        ASSERT_TRUE(expected[k] != frames[k]) << "frame " << k << " unchanged";
    }

    for (unsigned workers : {0u, 1u, 3u}) {
        mount_state ms;
        ASSERT_EQ(worker_pool_start(ms.workers, workers), workers);
        settings_snapshot settings;
        settings.values.badpix = c.badpix;
        settings.values.chroma_smooth = c.chroma;
        settings.values.stripes = c.stripes;
        for (uint32_t k = 0; k < o.frames; k++) {
            const render_job job = render_job_with(ms, rec.get(), k, "/A001.RVF", settings, 1);
            int created = 0;
            rendering* e = cache_get(
                ms.renderings, "/A001.RVF/A001_" + std::to_string(k) + ".dng",
                [&](rendering& r) { return process_frame(r, job); }, &created, false);
            ASSERT_NE(e, nullptr);
            ASSERT_TRUE(e->ready.load()) << "frame " << k << ", error " << e->error;
            ASSERT_EQ(e->data.size, expected[k].size() * 2);
            EXPECT_EQ(std::memcmp(e->data.get(), expected[k].data(), e->data.size), 0)
                << "frame " << k << ", " << workers << " workers";
            cache_unhold(ms.renderings, e);
        }
        worker_pool_stop(ms.workers);
    }
}

std::string case_name(const testing::TestParamInfo<corrections_case>& param)
{
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Corrections, ProcessFrame, testing::ValuesIn(cases), case_name);

} // namespace
