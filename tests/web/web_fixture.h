// Recordings for the web tests, written into a scratch source directory
// that the settings point at.
#pragma once

#include "render/mount_state.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct web_clip {
    uint32_t frames = 3;
    uint32_t fps_numerator = 25000;
    uint32_t fps_denominator = 1000;
    bool audio = false;
    bool metadata = true;           // RAWI, RTCI, IDNT, EXPO, LENS before the first frame
    std::string camera = "Canon EOS 5D Mark III";
    std::string serial = "012345678901";
    std::string lens = "EF50mm f/1.8 STM";
    uint32_t iso = 800;
    uint64_t shutter_us = 20000;
    uint16_t aperture = 280;
};

inline rvfw_recording web_recording(const web_clip& c)
{
    rvfw_recording rec;
    rvfw_add(rec, 0, rvfw_file_header(0, 1, 0, c.audio ? 1 : 0, c.fps_numerator, c.fps_denominator));
    if (c.metadata) {
        rvfw_add(rec, 0, rvfw_rawi(1, 16, 8, 16));
        rvfw_add(rec, 0, rvfw_rtci(2, 2016, 2, 27, 9, 58, 53));
        rvfw_add(rec, 0, rvfw_idnt(3, c.camera, 0x80000285, c.serial));
        rvfw_add(rec, 0, rvfw_expo(4, c.iso, c.shutter_us));
        rvfw_add(rec, 0, rvfw_lens(5, c.lens, 50, c.aperture));
    }
    std::vector<uint16_t> samples(16 * 8, 3000);
    rvfw_bytes payload = rvfw_pack(samples.data(), samples.size(), 16);
    for (uint32_t f = 0; f < c.frames; f++)
        rvfw_add(rec, 0, rvfw_vidf(1000 + f * 40000ull, f, payload));
    return rec;
}

// A scratch source directory and a mount state whose settings point at it.
struct web_source {
    scratch_dir dir;
    mount_state ms;

    web_source() { ms.settings.rvf_path = dir.path; }

    std::string add(const std::string& relative, const web_clip& clip = {}) const
    {
        std::string path = dir.file(relative);
        EXPECT_TRUE(rvfw_write(web_recording(clip), path));
        return path;
    }
};
