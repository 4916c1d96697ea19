// Damaged recordings: bytes of a recording with audio overwritten at random
// (a fixed seed, so a failure repeats). Whatever the damage, NAME.wav reads
// back at exactly its reported length, reads never deliver more than asked,
// and the preview is either a whole GIF of its formula size or nothing. Run
// under the sanitizer build, this also shows that no read leaves its buffers.
#include "outputs/gif_preview.h"
#include "outputs/wav.h"

#include "container/recording.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(HostileInput, DamagedRecordingsStayWithinTheirLengths)
{
    rvfw_clip_options o;
    o.width = 32;
    o.height = 16;
    o.frames = 6;
    o.files = 2;
    o.audio = true;
    o.frame_space = 100;
    const rvfw_recording clean = rvfw_clip(o);
    std::mt19937 rng(20161227);
    scratch_dir dir;
    for (int round = 0; round < 150; round++) {
        rvfw_recording rec = clean;
        int hits = 1 + static_cast<int>(rng() % 8);
        for (int h = 0; h < hits; h++) {
            rvfw_bytes& file = rec.files[rng() % rec.files.size()];
            size_t at = rng() % file.size();
            // Mostly one byte; sometimes a whole 32-bit field set to an extreme.
            if (rng() % 3 == 0 && at + 4 <= file.size()) {
                const uint32_t extremes[] = {0, 1, 23, 24, 0x7FFFFFFF, 0xFFFFFFFF, 0x40000000};
                uint32_t v = extremes[rng() % 7];
                std::memcpy(file.data() + at, &v, 4);
            } else {
                file[at] = static_cast<uint8_t>(rng());
            }
        }
        std::string path = dir.file("D" + std::to_string(round) + ".RVF");
        ASSERT_TRUE(rvfw_write(rec, path));

        recording_ref opened = recording_open(path.c_str());
        ASSERT_NE(opened, nullptr) << "round " << round;
        const recording& r = *opened;
        wav_layout_cache layouts;
        uint64_t length = wav_file_size(layouts, r);
        // Lengths beyond a few MiB come from a damaged rate: read the ends only.
        std::vector<char> buffer(65536);
        uint64_t total = 0;
        if (length <= (8u << 20)) {
            for (uint64_t offset = 0;; offset += buffer.size()) {
                uint64_t n = read_wav(layouts, r, buffer.data(), offset, buffer.size());
                ASSERT_LE(n, buffer.size());
                total += n;
                if (n < buffer.size())
                    break;
            }
            EXPECT_EQ(total, length) << "round " << round;
        } else {
            EXPECT_EQ(read_wav(layouts, r, buffer.data(), length - 10, buffer.size()), 10u);
            EXPECT_EQ(read_wav(layouts, r, buffer.data(), length / 2, buffer.size()), buffer.size());
        }

        frame_headers first;
        if (recording_frame_headers(r, 0, &first) && first.rawi.x_res <= 4096 && first.rawi.y_res <= 4096) {
            std::vector<uint8_t> gif(gif_preview_size(first.rawi.x_res, first.rawi.y_res));
            size_t made = write_gif_preview(r, gif.data(), gif.size());
            EXPECT_TRUE(made == 0 || made == gif.size());
            if (made) {
                EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
            }
        }
    }
}

}  // namespace
