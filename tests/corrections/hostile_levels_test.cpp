// Black and white levels a damaged recording may state, from the most
// negative to the largest 32-bit value, through every correction. None may
// overflow (the sanitizer build stops at the first); a black level outside
// the EV tables' range leaves the frame to the EV-based repairs as it was,
// and the stripe gains stay gains of the one ratio range their histogram has.
#include "corrections/bad_pixels.h"
#include "corrections/chroma_smooth.h"
#include "corrections/deflicker.h"
#include "corrections/pattern_noise.h"
#include "corrections/raw2ev.h"
#include "corrections/stripes.h"

#include "tests/corrections/frame_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int W = 48;
constexpr int H = 24;

// A frame with 8-column gain stripes, a few hot pixels and chroma noise, so
// that every correction has something to change when its levels are sane.
frame striped_frame()
{
    frame f(W, H, 0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            int base = 3000 + 40 * ((x * 7 + y * 13) % 11);
            f.at(x, y) = static_cast<uint16_t>(base * (x % 8 == 3 ? 1.05 : 1.0));
        }
    f.at(10, 10) = 15000;
    f.at(30, 7) = 40;
    return f;
}

struct levels_case {
    int32_t black;
    int32_t white;
};

std::string name_of(int32_t v)
{
    if (v == INT_MIN)
        return "Min";
    if (v == INT_MAX)
        return "Max";
    return v < 0 ? "Minus" + std::to_string(-int64_t{v}) : std::to_string(v);
}

// Runs a correction with its messages captured (and dropped), so that the
// test's own failure reports still reach standard output.
template <typename F>
void quietly(F&& f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

class HostileLevels : public testing::TestWithParam<levels_case> {};

TEST_P(HostileLevels, CorrectionsStayInRangeOrLeaveTheFrame)
{
    const levels_case c = GetParam();
    const bool ev_range = c.black >= 0 && c.black <= RAW2EV_BLACK_MAX;
    const frame original = striped_frame();

    for (int aggressive : {0, 1}) {
        frame f = original;
        frame_headers fh = make_headers(W, H, c.black, c.white);
        quietly([&] { fix_bad_pixels(frame_view_of(fh, f.s.data()), aggressive, false, nullptr); });
        if (!ev_range) {
            EXPECT_EQ(f.s, original.s) << "bad pixels, aggressive " << aggressive;
        }
    }
    for (int method : {2, 3, 5}) {
        frame f = original;
        frame_headers fh = make_headers(W, H, c.black, c.white);
        quietly([&] { chroma_smooth_frame(frame_view_of(fh, f.s.data()), method, nullptr); });
        if (!ev_range) {
            EXPECT_EQ(f.s, original.s) << "chroma smoothing " << method;
        }
    }
    {
        // Only the white level reaches it; the sanitizers judge it.
        frame f = original;
        quietly([&] { fix_pattern_noise_frame(dense_view(f.s.data(), W, H, 0, c.white), nullptr); });
    }
    for (int32_t target : {INT_MIN, -1, 0, 3, INT_MAX}) {
        // The bias is a number of stops between two 32-bit levels: at most 32.
        frame f = original;
        frame_headers fh = make_headers(W, H, c.black, c.white);
        std::optional<int32_t> bias;
        quietly([&] { bias = deflicker_frame(frame_view_of(fh, f.s.data()), target); });
        EXPECT_LE(std::abs(int64_t{bias.value_or(0)}), 32 * 10000) << "deflicker " << target;
        EXPECT_EQ(f.s, original.s) << "deflicker " << target;
    }
    {
        frame f = original;
        frame_headers fh = make_headers(W, H, c.black, c.white);
        stripe_record record{};
        quietly([&] {
            compute_stripe_factors(frame_view_of(fh, f.s.data()), fh.rawi.raw_info.raw_frame_size, &record, nullptr);
            apply_stripe_factors(frame_view_of(fh, f.s.data()), &record, nullptr);
        });
        for (int32_t factor : record.factors)
            EXPECT_TRUE(factor == 0 || (factor >= 65536 / 2 && factor <= 2 * 65536)) << "stripes " << factor;
    }
}

std::vector<levels_case> cases()
{
    std::vector<levels_case> out;
    for (int32_t black : {INT_MIN, -1, 0, 2048, 16384, 16385, 65535, 65536, INT_MAX})
        for (int32_t white : {INT_MIN, -1, 0, 2048, 15000, 65535, INT_MAX})
            out.push_back({black, white});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Levels, HostileLevels, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<levels_case>& row) {
                             return "Black" + name_of(row.param.black) + "White" + name_of(row.param.white);
                         });

}  // namespace
