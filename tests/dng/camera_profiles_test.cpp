// Row lookup of the camera tables and the physical shape of every matrix: a
// forward matrix maps white-balanced camera white (1, 1, 1) to the D50 white
// point, a colour matrix maps the white of its own illuminant to a camera
// neutral whose green is the largest channel.
#include "dng/camera_profiles.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

namespace {

struct lookup_case {
    std::string name;
    const char* resolution_row;
    const char* profile_row;
};

class CameraLookup : public testing::TestWithParam<lookup_case> {};

TEST_P(CameraLookup, PicksExactRowOrFirst)
{
    const lookup_case& c = GetParam();
    EXPECT_STREQ(camera_resolution_row(c.name).camera_name, c.resolution_row);
    EXPECT_STREQ(camera_profile_row(c.name).camera_name, c.profile_row);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CameraLookup,
    testing::Values(lookup_case{"Canon EOS 5D Mark III", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{"Canon EOS 5D Mark II", "Canon EOS 5D Mark II", "Canon EOS 5D Mark II"},
                    lookup_case{"Canon EOS 7D", "Canon EOS 7D", "Canon EOS 7D"},
                    lookup_case{"Canon EOS 60D", "Canon EOS 60D", "Canon EOS 60D"},
                    lookup_case{"Canon EOS 70D", "Canon EOS 70D", "Canon EOS 70D"},
                    lookup_case{"Canon EOS 1100D", "Canon EOS 1100D", "Canon EOS 1100D"},
                    lookup_case{"Canon EOS M", "Canon EOS M", "Canon EOS M"},
                    // The 500D has a resolution row but no profile.
                    lookup_case{"Canon EOS 500D", "Canon EOS 500D", "Canon EOS 5D Mark III"},
                    // Exact, case-sensitive and whole-text matches only.
                    lookup_case{"canon EOS 7D", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{"Canon EOS 7D ", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{"Canon EOS M2", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{"Canon EOS", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{std::string("Canon EOS 7D\0x", 14), "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"},
                    lookup_case{"", "Canon EOS 5D Mark III", "Canon EOS 5D Mark III"}),
    [](const testing::TestParamInfo<lookup_case>& row) { return row_name(row.index, row.param.name); });

TEST(CameraTables, RowsAreDistinctNames)
{
    for (size_t i = 0; i < camera_resolution_count; i++)
        EXPECT_EQ(&camera_resolution_row(camera_resolution_table[i].camera_name), &camera_resolution_table[i]);
    for (size_t i = 0; i < camera_profile_count; i++)
        EXPECT_EQ(&camera_profile_row(camera_profile_table[i].camera_name), &camera_profile_table[i]);
}

double element(const int32_t (&m)[9], int i, int j)
{
    return m[3 * i + j] / static_cast<double>(camera_matrix_denominator);
}

// Every forward matrix maps camera white to D50 (0.9642, 1, 0.8249 within the
// four digits the tables carry).
TEST(CameraTables, ForwardMatricesMapWhiteToD50)
{
    const double d50[3] = {0.96422, 1.0, 0.82521};
    for (const camera_profile& p : camera_profile_table) {
        SCOPED_TRACE(p.camera_name);
        for (const auto* m : {&p.forward_matrix1, &p.forward_matrix2})
            for (int i = 0; i < 3; i++)
                EXPECT_NEAR(element(*m, i, 0) + element(*m, i, 1) + element(*m, i, 2), d50[i], 0.0005);
    }
}

std::array<double, 3> neutral_under(const int32_t (&m)[9], const double (&white)[3])
{
    std::array<double, 3> n{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            n[i] += element(m, i, j) * white[j];
    return {n[0] / n[1], 1.0, n[2] / n[1]};
}

// A colour matrix is no forward matrix: its rows do not sum to D50, and the
// camera sees standard light A redder and less blue than D65.
TEST(CameraTables, ColorMatricesAreXyzToCamera)
{
    const double light_a[3] = {1.09850, 1.0, 0.35585};
    const double d65[3] = {0.95047, 1.0, 1.08883};
    for (const camera_profile& p : camera_profile_table) {
        SCOPED_TRACE(p.camera_name);
        for (const auto* m : {&p.color_matrix1, &p.color_matrix2}) {
            double red_row = element(*m, 0, 0) + element(*m, 0, 1) + element(*m, 0, 2);
            EXPECT_GT(std::abs(red_row - 0.96422), 0.2);
        }
        std::array<double, 3> a = neutral_under(p.color_matrix1, light_a);
        std::array<double, 3> d = neutral_under(p.color_matrix2, d65);
        for (const auto& n : {a, d}) {
            EXPECT_GT(n[0], 0.3);
            EXPECT_LT(n[0], 1.0);
            EXPECT_GT(n[2], 0.3);
            EXPECT_LT(n[2], 1.0);
        }
        EXPECT_GT(a[0], d[0] + 0.2);
        EXPECT_LT(a[2], d[2] - 0.2);
    }
}

// The EOS M shares the 650D's sensor, and with it all four matrices.
TEST(CameraTables, EosMUsesThe650DProfile)
{
    const camera_profile& m = camera_profile_row("Canon EOS M");
    const camera_profile& d650 = camera_profile_row("Canon EOS 650D");
    ASSERT_STREQ(m.camera_name, "Canon EOS M");
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(m.color_matrix1[i], d650.color_matrix1[i]);
        EXPECT_EQ(m.color_matrix2[i], d650.color_matrix2[i]);
        EXPECT_EQ(m.forward_matrix1[i], d650.forward_matrix1[i]);
        EXPECT_EQ(m.forward_matrix2[i], d650.forward_matrix2[i]);
    }
}

}  // namespace
