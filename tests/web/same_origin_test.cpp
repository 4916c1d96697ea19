// Which settings changes count as cross-origin.
#include "web/same_origin.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

namespace {

// A table drives is_cross_origin with three header values, where a null pointer stands for an
// absent header and is not the same as an empty one. Origin is used if present, otherwise Referer,
// and its host and port are compared with Host. With neither header the request does not count as
// cross-origin.
struct origin_case {
    const char* host;
    const char* origin;
    const char* referer;
    bool cross;
};

class CrossOrigin : public ::testing::TestWithParam<origin_case> {};

TEST_P(CrossOrigin, ComparesHostAndPort)
{
    const origin_case& c = GetParam();
    EXPECT_EQ(is_cross_origin(c.host, c.origin, c.referer), c.cross);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossOrigin,
    ::testing::Values(
        origin_case{"127.0.0.1:8000", nullptr, nullptr, false},
        origin_case{nullptr, nullptr, nullptr, false},
        origin_case{"127.0.0.1:8000", "http://127.0.0.1:8000", nullptr, false},
        origin_case{"LOCALHOST:8000", "http://localhost:8000", nullptr, false},
        origin_case{"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000/clips/?a=1", false},
        origin_case{"127.0.0.1:8000", nullptr, "http://user@127.0.0.1:8000/", false},
        origin_case{"[::1]:8080", "http://[::1]:8080", nullptr, false},
        origin_case{"127.0.0.1:8000", "http://evil.example", nullptr, true},
        origin_case{"127.0.0.1:8000", "http://127.0.0.1:8001", nullptr, true},
        origin_case{"127.0.0.1:8000", "http://127.0.0.1", nullptr, true},
        origin_case{"127.0.0.1:8000", "http://127.0.0.1:80000", nullptr, true},
        origin_case{"127.0.0.1:8000", "null", nullptr, true},
        origin_case{"127.0.0.1:8000", "", nullptr, true},
        origin_case{"127.0.0.1:8000", nullptr, "http://evil.example/page", true},
        origin_case{"127.0.0.1:8000", nullptr, "http://127.0.0.1:8000.evil.example/", true},
        // The Origin header decides when both are present.
        origin_case{"127.0.0.1:8000", "http://evil.example", "http://127.0.0.1:8000/", true},
        origin_case{"127.0.0.1:8000", "http://127.0.0.1:8000", "http://evil.example/", false},
        origin_case{nullptr, "http://127.0.0.1:8000", nullptr, true},
        origin_case{"", "http://127.0.0.1:8000", nullptr, true}),
    [](const testing::TestParamInfo<origin_case>& row) {
        return row_name(row.index, row.param.host, "origin", row.param.origin, "referer", row.param.referer);
    });

}  // namespace
