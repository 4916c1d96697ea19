// Request targets: the cut at "?", URL-decoding and the normalisation that
// keeps every request path inside the source directory.
#include "web/request_path.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests hand over raw request targets as byte views and compare the complete results.
// split_request_target is checked for its two parts and its has_query flag, normalise_request_path
// for the path it writes and for its false result. Splitting leaves the parts encoded and
// normalising decodes them, so an encoded question mark stays part of the path.
byte_view view_of(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies by length, because a view into a longer target has no NUL at its end.
std::string text_of(byte_view v)
{
    return std::string(reinterpret_cast<const char*>(v.data), v.size);
}

struct path_case {
    const char* raw;
    const char* normalised;
};

class NormalisePath : public ::testing::TestWithParam<path_case> {};

TEST_P(NormalisePath, GivesThePathInsideTheRoot)
{
    std::string out;
    ASSERT_TRUE(normalise_request_path(view_of(GetParam().raw), &out));
    EXPECT_EQ(out, GetParam().normalised);
}

// Escapes are decoded once, before the path is taken apart: "/clips%2f..%2f..%2fetc" becomes
// "/clips/../../etc" and then "/etc", while "%252e" ends as the plain name text "%2e". A ".." at
// the root stays at the root, and a final "." or ".." leaves a trailing slash. Unlike in form
// values, "+" stays a plus.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalisePath,
    ::testing::Values(
        path_case{"/", "/"},
        path_case{"", "/"},
        path_case{"/get_value", "/get_value"},
        path_case{"/clips/A001.RVF", "/clips/A001.RVF"},
        path_case{"/clips/", "/clips/"},
        path_case{"//clips///A001.RVF", "/clips/A001.RVF"},
        path_case{"/./clips/./A001.RVF", "/clips/A001.RVF"},
        path_case{"/clips/../A001.RVF", "/A001.RVF"},
        path_case{"/../../etc/passwd", "/etc/passwd"},
        path_case{"/clips/../../..", "/"},
        path_case{"/clips/sub/..", "/clips/"},
        path_case{"/clips/.", "/clips/"},
        path_case{"..", "/"},
        path_case{"/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
        path_case{"/clips%2f..%2f..%2fetc", "/etc"},
        // A backslash is an ordinary character of a name.
        path_case{"/clips%5c..%5c..%5cetc", "/clips\\..\\..\\etc"},
        path_case{"\\..\\..\\etc\\passwd", "/\\..\\..\\etc\\passwd"},
        path_case{"/a\\b/c", "/a\\b/c"},
        path_case{"/a\\b/../c", "/c"},
        path_case{"/...", "/..."},
        path_case{"/..a/b..", "/..a/b.."},
        path_case{"/A%20B.RVF", "/A B.RVF"},
        path_case{"/a+b", "/a+b"},
        path_case{"/%3C.RVF", "/<.RVF"},
        path_case{"/100%", "/100%"},
        path_case{"/%4", "/%4"},
        path_case{"/%zz", "/%zz"},
        path_case{"/%25", "/%"},
        path_case{"/%252e%252e", "/%2e%2e"}),
    [](const testing::TestParamInfo<path_case>& row) { return row_name(row.index, row.param.raw); });

TEST(NormalisePath, RefusesADecodedNulByte)
{
    std::string out;
    EXPECT_FALSE(normalise_request_path(view_of("/a%00b"), &out));
    EXPECT_FALSE(normalise_request_path(view_of("/clips/A001.RVF%00.html"), &out));
    // The escape here is %00 followed by an ordinary "0". In the next line "%0" lacks its second
    // digit, so it is kept as text and accepted.
    EXPECT_FALSE(normalise_request_path(view_of("/a%000"), &out));
    EXPECT_TRUE(normalise_request_path(view_of("/a%0"), &out));
}

TEST(NormalisePath, ReadsOnlyTheBytesOfTheView)
{
    // A "%" at the very end of the view must not make the decoder look past it.
    const std::string buffer = "/a%41";
    // Three bytes cover "/a%". The digits 41 follow in memory, so a decoder that read on would
    // give "/aA".
    byte_view cut = {reinterpret_cast<const uint8_t*>(buffer.data()), 3};
    std::string out;
    ASSERT_TRUE(normalise_request_path(cut, &out));
    EXPECT_EQ(out, "/a%");
}

TEST(SplitTarget, CutsAtTheFirstQuestionMark)
{
    // Named strings, because the views in t point into them and are read after the split returns.
    const std::string with_query = "/set_value?fps=25&x=a?b", empty_query = "/set_value?", encoded = "/a%3Fb";
    request_target t = split_request_target(view_of(with_query));
    EXPECT_EQ(text_of(t.path), "/set_value");
    EXPECT_TRUE(t.has_query);
    EXPECT_EQ(text_of(t.query), "fps=25&x=a?b");

    t = split_request_target(view_of(empty_query));
    // The flag is what tells this empty query from a target without one.
    EXPECT_TRUE(t.has_query);
    EXPECT_EQ(t.query.size, 0u);

    t = split_request_target(view_of(encoded));
    EXPECT_FALSE(t.has_query);
    EXPECT_EQ(text_of(t.path), "/a%3Fb");
}

}  // namespace
