#include "base/vector_lanes.h"
#include "base/worker_pool.h"
#include "dualiso/amaze_demosaic.h"
#include "dualiso/amaze_tile.h"
#include "tests/support/python_tool.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// A mosaic and its three output planes, laid out as the dual-ISO
// reconstruction does: rows of width + 16 samples.
struct planes {
    int width = 0;
    int height = 0;
    std::vector<float> data[4];
    std::vector<float*> rows[4];

    planes(int w, int h, float fill = 0.0f) : width(w), height(h)
    {
        size_t stride = static_cast<size_t>(w) + 16;
        for (int p = 0; p < 4; p++) {
            data[p].assign(stride * h, fill);
            for (int y = 0; y < h; y++)
                rows[p].push_back(data[p].data() + y * stride);
        }
    }
    float& raw(int x, int y) { return rows[0][y][x]; }
    float out(int plane, int x, int y) const { return rows[1 + plane][y][x]; }
};

bool run(planes& p, int left, int top, int w, int h, worker_pool* pool = nullptr)
{
    testing::internal::CaptureStdout();
    bool ok = amaze_demosaic(p.rows[0].data(), p.rows[1].data(), p.rows[2].data(), p.rows[3].data(), left, top, w,
                             h, pool);
    testing::internal::GetCapturedStdout();
    return ok;
}

bool run(planes& p, worker_pool* pool = nullptr) { return run(p, 0, 0, p.width, p.height, pool); }

int colour_at(int x, int y) { return (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 == 1 && x % 2 == 1) ? 2 : 1; }

// Mosaic of an RGB scene given as a function of (x, y) and colour.
template <typename Scene>
void fill_mosaic(planes& p, Scene scene, int left = 0, int top = 0)
{
    for (int y = top; y < top + p.height - top; y++)
        for (int x = left; x < p.width; x++)
            p.raw(x, y) = scene(x, y, colour_at(x, y));
}

// A scene with edges, texture and colour, so that every stage has work.
float textured(int x, int y, int c)
{
    float base = 4000.0f + 3000.0f * std::sin(0.11f * x + 0.3f * c) * std::cos(0.07f * y);
    float stripes = ((x / 5 + y / 9) % 2) ? 2500.0f : 0.0f;
    float fine = 1500.0f * std::sin(2.9f * x + 0.4f * y);
    return base + stripes + fine + 800.0f * c;
}

struct size_case {
    int width;
    int height;
    int left;
    int top;
};

class FlatColour : public testing::TestWithParam<size_case> {};

// A field of one colour comes back as that colour everywhere, up to the
// frame edges: any break of the Bayer parity in the mirrored borders, or a
// tile seam, would mix the channels.
TEST_P(FlatColour, ReproducesTheColourUpToTheEdges)
{
    const size_case s = GetParam();
    const float colour[3] = {3000.0f, 9000.0f, 20000.0f};
    planes p(s.left + s.width + 3, s.top + s.height + 2);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            p.raw(x, y) = colour[colour_at(x, y)];
    ASSERT_TRUE(run(p, s.left, s.top, s.width, s.height));
    for (int y = s.top; y < s.top + s.height; y++)
        for (int x = s.left; x < s.left + s.width; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_NEAR(p.out(c, x, y), colour[c], colour[c] * 1e-3f) << "x " << x << " y " << y << " c " << c;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlatColour,
                         testing::Values(size_case{2, 2, 0, 0}, size_case{3, 5, 0, 0}, size_case{17, 9, 1, 0},
                                         size_case{100, 60, 0, 1}, size_case{128, 128, 1, 1},
                                         size_case{129, 257, 0, 0}, size_case{300, 200, 3, 2},
                                         size_case{161, 161, 2, 2}),
                         [](const testing::TestParamInfo<size_case>& row) {
                             const size_case& s = row.param;
                             return std::to_string(s.width) + "x" + std::to_string(s.height) + "_at_" +
                                    std::to_string(s.left) + "_" + std::to_string(s.top);
                         });

// A smooth scene is reproduced closely on frames that are not multiples of
// the tile step, and a region smaller than one tile works as a whole frame.
TEST(AmazeDemosaic, SmoothSceneIsReproduced)
{
    // Brightness varies faster than colour, as in photos.
    auto scene = [](int x, int y, int c) {
        float luma = 6000.0f + 3000.0f * std::sin(0.05f * x) * std::cos(0.04f * y);
        return (1.0f + 0.3f * c) * luma + 500.0f * c * std::sin(0.01f * x);
    };
    for (auto [w, h] : {std::pair{90, 70}, std::pair{333, 211}}) {
        planes p(w, h);
        fill_mosaic(p, scene);
        ASSERT_TRUE(run(p));
        double worst = 0, sum_sq = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) {
                    double e = std::fabs(double(p.out(c, x, y)) - scene(x, y, c));
                    worst = std::max(worst, e);
                    sum_sq += e * e;
                }
        // Measured: worst about 70 (at the mirrored frame edges), rms about 4,
        // on values of 3000 to 15000 whose channels differ by thousands.
        EXPECT_LT(worst, 150.0) << w << " x " << h;
        EXPECT_LT(std::sqrt(sum_sq / (3.0 * w * h)), 8.0) << w << " x " << h;
    }
}

// Output is the same bytes on every run and for every number of workers.
TEST(AmazeDemosaic, DeterministicOverThreadCounts)
{
    const int w = 700, h = 420; // 6 × 4 tiles, the last ones partial
    planes reference(w, h);
    fill_mosaic(reference, textured);
    ASSERT_TRUE(run(reference));
    for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
        worker_pool pool;
        ASSERT_EQ(worker_pool_start(pool, workers), workers);
        planes p(w, h);
        fill_mosaic(p, textured);
        ASSERT_TRUE(run(p, &pool));
        for (int c = 1; c < 4; c++)
            ASSERT_EQ(0, std::memcmp(p.data[c].data(), reference.data[c].data(), p.data[c].size() * sizeof(float)))
                << "workers " << workers << " plane " << c;
    }
}

// A tile's result does not depend on what its working storage held, so a
// worker may take the tiles in any order.
TEST(AmazeTile, IgnoresStaleStorage)
{
    amaze_tile clean, stale;
    ASSERT_TRUE(amaze_tile_init(clean));
    ASSERT_TRUE(amaze_tile_init(stale));
    std::memset(stale.block.data(), 0xff, stale.block.size()); // NaN floats, flags set
    for (amaze_tile* t : {&clean, &stale}) {
        t->rows = 150;
        t->cols = 133;
        t->row_parity = 1;
        t->col_parity = 0;
        for (int r = 0; r < t->rows; r++)
            for (int c = 0; c < t->cols; c++)
                t->cfa[r * amaze_tile_size + c] = textured(c, r + 1, colour_at(c, r + 1)) / 65535.0f;
        amaze_interpolate_tile(*t);
    }
    int b = amaze_tile_border;
    for (int r = b; r < clean.rows - b; r++)
        for (int c = b; c < clean.cols - b; c++) {
            int i = r * amaze_tile_size + c;
            ASSERT_EQ(clean.green[i], stale.green[i]) << r << " " << c;
            ASSERT_EQ(clean.cd_red[i], stale.cd_red[i]) << r << " " << c;
            ASSERT_EQ(clean.cd_blue[i], stale.cd_blue[i]) << r << " " << c;
        }
}

// Only the region is read and written; it behaves as a frame of its own.
TEST(AmazeDemosaic, RegionIsAFrameOfItsOwn)
{
    const int w = 150, h = 97, left = 6, top = 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    planes big(left + w + 5, top + h + 7, nan);
    planes alone(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float v = textured(x, y, colour_at(x, y));
            big.raw(left + x, top + y) = v;
            alone.raw(x, y) = v;
        }
    ASSERT_TRUE(run(big, left, top, w, h));
    ASSERT_TRUE(run(alone));
    for (int y = 0; y < big.height; y++)
        for (int x = 0; x < big.width; x++) {
            bool inside = x >= left && x < left + w && y >= top && y < top + h;
            for (int c = 0; c < 3; c++) {
                float v = big.out(c, x, y);
                if (inside)
                    ASSERT_EQ(v, alone.out(c, x - left, y - top)) << x << " " << y;
                else
                    ASSERT_TRUE(std::isnan(v)) << "written outside the region at " << x << " " << y;
            }
        }
}

// Samples far above 65535 (the 20-bit scale) load above the clipping point;
// the result stays finite and a saturated area stays saturated.
TEST(AmazeDemosaic, ClippedInputStaysFinite)
{
    const int w = 260, h = 180;
    const float top = 1048575.0f;
    planes p(w, h);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> any(0.0f, top);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool saturated = x >= 140 && x < 200 && y >= 40 && y < 120;
            bool bright = x < 70;
            p.raw(x, y) = saturated ? top : bright ? 0.9f * top + 0.1f * any(rng) : any(rng);
        }
    ASSERT_TRUE(run(p));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                float v = p.out(c, x, y);
                ASSERT_TRUE(std::isfinite(v)) << x << " " << y << " " << c;
                ASSERT_LT(std::fabs(v), 8.0f * top) << x << " " << y << " " << c;
            }
    for (int y = 46; y < 114; y++)
        for (int x = 146; x < 194; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_NEAR(p.out(c, x, y), top, top * 1e-4f) << x << " " << y << " " << c;
}

TEST(AmazeDemosaic, TinyAndEmptyRegions)
{
    for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 6}, std::pair{5, 1}}) {
        planes p(w, h);
        fill_mosaic(p, textured);
        ASSERT_TRUE(run(p));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_TRUE(std::isfinite(p.out(c, x, y))) << w << " x " << h;
    }
    planes p(4, 4, 5.0f);
    EXPECT_TRUE(run(p, 0, 0, 0, 4));
    EXPECT_TRUE(run(p, 0, 0, 4, 0));
    for (int c = 1; c < 4; c++)
        for (float v : p.data[c])
            ASSERT_EQ(v, 5.0f);
}

TEST(AmazeDemosaic, PrintsItsProgressLines)
{
    planes p(40, 30);
    fill_mosaic(p, textured);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(
        amaze_demosaic(p.rows[0].data(), p.rows[1].data(), p.rows[2].data(), p.rows[3].data(), 0, 0, 40, 30, nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("AMaZE interpolation \\.\\.\\.\nAmaze took [0-9]+\\.[0-9]{2} s\n")))
        << out;
}

// The stages that run in vector lanes give every value alike for both lane
// widths, whatever share of a row the lanes cover (the rest of a row takes
// the per-site form), over textured, noisy and clipped areas, and for any
// number of workers.
struct lanes_case {
    int width;
    int height;
    unsigned workers;
};

class AmazeLanes : public testing::TestWithParam<lanes_case> {};

TEST_P(AmazeLanes, SameValuesForBothLaneWidths)
{
    const lanes_case& c = GetParam();
    const float top = 1048575.0f;
    std::mt19937 rng(static_cast<uint32_t>(c.width * 7 + c.height));
    std::uniform_real_distribution<float> any(0.0f, top);
    planes reference(c.width, c.height);
    for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++) {
            const bool clipped = (x / 13 + y / 11) % 4 == 0;
            const bool noisy = (x / 17 + y / 7) % 3 == 0;
            reference.raw(x, y) = clipped ? top * (0.85f + 0.15f * (x % 2))
                                  : noisy ? any(rng)
                                          : textured(x, y, colour_at(x, y)) * 64.0f;
        }
    planes narrow = reference;
    for (auto* p : {&reference, &narrow})
        for (int k = 0; k < 4; k++)
            for (int y = 0; y < c.height; y++)
                p->rows[k][y] = p->data[k].data() + static_cast<size_t>(y) * (c.width + 16);
    worker_pool pool;
    ASSERT_EQ(worker_pool_start(pool, c.workers), c.workers);
    use_wide_lanes(true);
    ASSERT_TRUE(run(reference, &pool));
    use_wide_lanes(false);
    const bool ok = run(narrow, &pool);
    use_wide_lanes(true);
    ASSERT_TRUE(ok);
    for (int k = 1; k < 4; k++)
        ASSERT_EQ(0, std::memcmp(narrow.data[k].data(), reference.data[k].data(), narrow.data[k].size() * sizeof(float)))
            << "plane " << k;
}

const lanes_case lanes_cases[] = {
    {37, 29, 0}, {161, 97, 0}, {203, 171, 3}, {331, 190, 1}, {700, 420, 8},
};

INSTANTIATE_TEST_SUITE_P(Sizes, AmazeLanes, testing::ValuesIn(lanes_cases),
                         [](const testing::TestParamInfo<lanes_case>& param) {
                             return std::to_string(param.param.width) + "x" + std::to_string(param.param.height) +
                                    "_workers" + std::to_string(param.param.workers);
                         });

// The tile stages that run several sites at a time against their
// definition, the interpolation site by site, for both lane widths: tiles of
// full and cut sizes, both parities of each axis, over textured, noisy,
// clipped and fine striped areas (where the Nyquist test flags most sites),
// and tiles of a real photo.
enum tile_content { mixed, striped, photo };

struct tile_case {
    const char* name;
    int rows;
    int cols;
    int row_parity;
    int col_parity;
    tile_content content;
    int x0;    // where a photo tile starts
    int y0;
};

void PrintTo(const tile_case& c, std::ostream* os) { *os << c.name; }

class AmazeTileLanes : public testing::TestWithParam<tile_case> {};

// The dual-ISO reading of a photo: rows of two exposures, so every stage
// meets sharp steps as well as the photo's own edges and texture.
const std::vector<uint16_t>& photo_mosaic(int w, int h)
{
    static std::vector<uint16_t> samples;
    if (!samples.empty())
        return samples;
    scratch_dir dir;
    std::string printed, error;
    const std::string args = "--photo astronaut.png --width " + std::to_string(w) + " --height " + std::to_string(h) +
                             " --pattern ddBB --phase RGGB --out " + dir.path;
    if (!run_python_tool("dualiso_frames.py", args, &printed, &error)) {
        ADD_FAILURE() << error << " (the tool needs python3-numpy, python3-pil and python3-skimage)";
        return samples;
    }
    std::vector<uint16_t> read(size_t(w) * h);
    std::ifstream raw(dir.file("dual.raw"), std::ios::binary);
    raw.read(reinterpret_cast<char*>(read.data()), std::streamsize(read.size() * 2));
    EXPECT_TRUE(raw);
    samples = std::move(read);
    return samples;
}

constexpr int photo_w = 512;
constexpr int photo_h = 512;

TEST_P(AmazeTileLanes, EqualsTheSiteBySiteDefinition)
{
    const tile_case& c = GetParam();
    amaze_tile plain;
    ASSERT_TRUE(amaze_tile_init(plain));
    plain.rows = c.rows;
    plain.cols = c.cols;
    plain.row_parity = c.row_parity;
    plain.col_parity = c.col_parity;
    std::mt19937 rng(static_cast<uint32_t>(c.rows * 1000 + c.cols * 10 + c.row_parity * 2 + c.col_parity));
    std::uniform_real_distribution<float> any(0.0f, 1.2f);
    const std::vector<uint16_t>* mosaic = nullptr;
    if (c.content == photo) {
        mosaic = &photo_mosaic(photo_w, photo_h);
        ASSERT_FALSE(mosaic->empty());
    }
    for (int r = 0; r < c.rows; r++)
        for (int x = 0; x < c.cols; x++) {
            const int colour = ((r + c.row_parity) % 2 == 0 && (x + c.col_parity) % 2 == 0) ? 0
                               : ((r + c.row_parity) % 2 == 1 && (x + c.col_parity) % 2 == 1) ? 2
                                                                                               : 1;
            float v = 0.0f;
            if (c.content == photo) {
                v = (*mosaic)[size_t(c.y0 + r) * photo_w + c.x0 + x] / 16383.0f;
            } else if (c.content == striped) {
                v = 0.4f + 0.3f * std::sin(2.7f * x + 0.9f * r) + 0.05f * colour + 0.01f * any(rng);
            } else {
                const bool clipped = (x / 13 + r / 11) % 4 == 0;
                const bool noisy = (x / 17 + r / 7) % 3 == 0;
                v = clipped ? 0.85f + 0.3f * (x % 2) : noisy ? any(rng) : textured(x, r, colour) / 16384.0f;
                if (rng() % 97 == 0)
                    v = 0.0f;
            }
            plain.cfa[r * amaze_tile_size + x] = v;
        }
    amaze_tile lanes;
    ASSERT_TRUE(amaze_tile_init(lanes));
    lanes.rows = plain.rows;
    lanes.cols = plain.cols;
    lanes.row_parity = plain.row_parity;
    lanes.col_parity = plain.col_parity;
    std::memcpy(lanes.cfa, plain.cfa, sizeof(float) * amaze_tile_size * amaze_tile_size);
    amaze_interpolate_tile_plain(plain);
    const int b = amaze_tile_border;
    for (bool wide : {true, false}) {
        use_wide_lanes(wide);
        amaze_interpolate_tile(lanes);
        for (int r = b; r < c.rows - b; r++)
            for (int x = b; x < c.cols - b; x++) {
                const int i = r * amaze_tile_size + x;
                ASSERT_EQ(0, std::memcmp(&lanes.green[i], &plain.green[i], sizeof(float)))
                    << "green, wide " << wide << " at " << x << "," << r;
                ASSERT_EQ(0, std::memcmp(&lanes.cd_red[i], &plain.cd_red[i], sizeof(float)))
                    << "red, wide " << wide << " at " << x << "," << r;
                ASSERT_EQ(0, std::memcmp(&lanes.cd_blue[i], &plain.cd_blue[i], sizeof(float)))
                    << "blue, wide " << wide << " at " << x << "," << r;
            }
    }
    use_wide_lanes(true);
}

const tile_case tile_cases[] = {
    {"full_mixed", 160, 160, 0, 0, mixed, 0, 0},
    {"full_mixed_odd_rows", 160, 160, 1, 0, mixed, 0, 0},
    {"cut_mixed_odd_columns", 97, 133, 0, 1, mixed, 0, 0},
    {"narrow_mixed", 41, 37, 1, 1, mixed, 0, 0},
    {"full_striped", 160, 160, 0, 1, striped, 0, 0},
    {"cut_striped", 123, 149, 1, 1, striped, 0, 0},
    {"photo_face", 160, 160, 0, 0, photo, 180, 60},
    {"photo_suit", 160, 160, 0, 0, photo, 250, 330},
    {"photo_cut_odd", 115, 90, 1, 1, photo, 33, 17},
};

INSTANTIATE_TEST_SUITE_P(Tiles, AmazeTileLanes, testing::ValuesIn(tile_cases),
                         [](const testing::TestParamInfo<tile_case>& param) { return std::string(param.param.name); });

} // namespace
