// Form variables: the lookup in a query or body, and how /set_value turns
// them into settings.
#include "settings/settings.h"
#include "web/form_vars.h"
#include "web/settings_values.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The tests check form input at two depths. The first group calls find_form_var on one text and
// compares the decoded value it leaves in a buffer owned by the test. The second goes through
// apply_form_vars with a settings record that the fixture owns, then reads the fields or a
// snapshot; an empty string back means the request was taken, other text is the refusal. Both
// groups pass byte views that borrow from a std::string, so that string has to outlive the call.
byte_view view_of(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The value counts just in rows where found is true; the rows that miss carry "" to fill the
// place.
struct lookup_case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
};

class FindFormVar : public ::testing::TestWithParam<lookup_case> {};

TEST_P(FindFormVar, FindsTheFirstPairOfThatName)
{
    const lookup_case& c = GetParam();
    // Left uninitialised, so it is compared only after the lookup has reported a find.
    char value[form_value_size];
    std::string text = c.text;
    EXPECT_EQ(find_form_var(view_of(text), c.name, value), c.found);
    if (c.found) {
        EXPECT_STREQ(value, c.value);
    }
}

// The rows fix these rules: names match whole and without regard to case, the first of two equal
// names wins, and a name without "=" is no pair. Decoding turns "a+b%20c%2B" into "a b c+", since
// a bare plus is a space and %2B is a plus; an escape that is cut short or not hexadecimal stays
// as typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindFormVar,
    ::testing::Values(
        lookup_case{"fps=25", "fps", true, "25"},
        lookup_case{"a=1&fps=23.976&dual_iso=2", "dual_iso", true, "2"},
        lookup_case{"FPS=30", "fps", true, "30"},
        lookup_case{"Dual_ISO=1", "dual_iso", true, "1"},
        lookup_case{"fps=1&fps=2", "fps", true, "1"},
        lookup_case{"fps=", "fps", true, ""},
        lookup_case{"fps", "fps", false, ""},
        lookup_case{"xfps=1", "fps", false, ""},
        lookup_case{"fpsx=1", "fps", false, ""},
        lookup_case{"a=fps=1", "fps", false, ""},
        lookup_case{"&&fps=7&", "fps", true, "7"},
        lookup_case{"", "fps", false, ""},
        lookup_case{"name=a+b%20c%2B", "name", true, "a b c+"},
        lookup_case{"name=%4", "name", true, "%4"},
        lookup_case{"name=%zz%", "name", true, "%zz%"},
        lookup_case{"name=%41%62", "name", true, "Ab"}),
    [](const testing::TestParamInfo<lookup_case>& row) { return row_name(row.index, row.param.text, "name", row.param.name); });

// With the NUL that ends the value, 99 characters need 100 bytes of the buffer.
TEST(FindFormVar, TakesAtMost99Characters)
{
    char value[form_value_size];
    std::string fits = "v=" + std::string(99, '7');
    ASSERT_TRUE(find_form_var(view_of(fits), "v", value));
    EXPECT_EQ(std::string(value), std::string(99, '7'));

    // A longer value is not taken: a cut number would be a different number.
    std::string too_long = "v=" + std::string(100, '7');
    EXPECT_FALSE(find_form_var(view_of(too_long), "v", value));
    // Encoded bytes count once decoded.
    std::string encoded = "v=";
    // This makes 297 bytes of text that decode to 99 sevens, so a limit on the raw length would
    // wrongly refuse it.
    for (int i = 0; i < 99; i++)
        encoded += "%37";
    EXPECT_TRUE(find_form_var(view_of(encoded), "v", value));
}

TEST(FindFormVar, ReadsOnlyTheBytesOfTheView)
{
    const std::string buffer = "fps=12&badpix=2";
    // Five bytes cover "fps=1". The "2" still follows in memory, so a lookup that ran past the
    // view would give "12".
    byte_view cut = {reinterpret_cast<const uint8_t*>(buffer.data()), 5};
    char value[form_value_size];
    ASSERT_TRUE(find_form_var(cut, "fps", value));
    EXPECT_STREQ(value, "1");
    EXPECT_FALSE(find_form_var(cut, "badpix", value));
    // Three bytes cover "fps" with the "=" just beyond the end, so a find here would mean a read
    // outside the view.
    byte_view name_only = {reinterpret_cast<const uint8_t*>(buffer.data()), 3};
    EXPECT_FALSE(find_form_var(name_only, "fps", value));
}

class ApplyFormVars : public ::testing::Test {
protected:
    // has_query is separate from the text because a target that ends in "?" and one without any
    // "?" both give an empty query.
    std::string apply(const std::string& query, const std::string& body = "", bool has_query = true)
    {
        return apply_form_vars(settings, view_of(query), has_query, view_of(body));
    }

    // GoogleTest builds a new fixture for each test, so the record starts at its defaults there,
    // but several apply calls within one test add up.
    settings_record settings;
};

TEST_F(ApplyFormVars, QueryFirstThenBody)
{
    // The source is chosen for each name on its own: fps is in both and the query's 24 wins, while
    // stripes is found in the body.
    EXPECT_EQ(apply("fps=24", "fps=30&stripes=1"), "");
    EXPECT_EQ(settings.fps.load(), 24.0);
    EXPECT_EQ(settings.stripes.load(), 1);

    // Present but empty in the query: the body is not asked.
    EXPECT_EQ(apply("badpix=", "badpix=2"), "");
    // The empty text converts to 0. The field was 0 before as well, so what this rules out is the
    // 2 from the body.
    EXPECT_EQ(settings.badpix.load(), 0);

    EXPECT_EQ(apply("", "dual_iso=1", false), "");
    EXPECT_EQ(settings.dual_iso.load(), 1);
}

TEST_F(ApplyFormVars, ConvertsAsTheCLibraryDoes)
{
    // Fractions are cut (3.9 gives 3), trailing text is ignored (2abc gives 2) and text without a
    // number gives 0. "%2B5" decodes to "+5", and "+1" to a space and a 1, which the conversion
    // skips over to reach 1.
    EXPECT_EQ(apply("deflicker=3.9&name_scheme=2abc&chroma_smooth=%2B5&hdr_no_fullres=+1&fix_pattern_noise=abc"), "");
    EXPECT_EQ(settings.deflicker.load(), 3);
    EXPECT_EQ(settings.name_scheme.load(), 2);
    EXPECT_EQ(settings.chroma_smooth.load(), 5);
    EXPECT_EQ(settings.hdr_no_fullres.load(), 1);
    EXPECT_EQ(settings.fix_pattern_noise.load(), 0);

    EXPECT_EQ(apply("fps=abc&hdr_interpolation_method=1&hdr_no_alias_map=1&deflicker=-0.5"), "");
    EXPECT_EQ(settings.fps.load(), 0.0);
    // -0.5 loses its fraction before the range counts, so it becomes an acceptable 0. The same
    // text is refused for fps, which keeps fractions.
    EXPECT_EQ(settings.deflicker.load(), 0);
    EXPECT_EQ(settings.hdr_interpolation_method.load(), 1);
    EXPECT_EQ(settings.hdr_no_alias_map.load(), 1);
}

struct refused_case {
    const char* query;
    const char* refusal;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one from ApplyFormVars.
class RefusesTheRequest : public ApplyFormVars, public ::testing::WithParamInterface<refused_case> {};

// A request with one value its setting cannot hold changes nothing, not even
// its other, acceptable values.
TEST_P(RefusesTheRequest, AndKeepsEveryField)
{
    // Values other than the defaults, so that a refusal which reset the record would show up too.
    settings.fps = 25.0;
    settings.deflicker = 7;
    settings.badpix = 1;
    // Taken after the assignments above, so the generation compared below can differ only through
    // apply.
    settings_snapshot before = settings_take_snapshot(settings);
    // The acceptable stripes=1 stands first: code that stored each value as it was read would have
    // changed the record before it met the bad one.
    EXPECT_EQ(apply(std::string("stripes=1&") + GetParam().query), GetParam().refusal);
    settings_snapshot after = settings_take_snapshot(settings);
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(after.generation, before.generation);
}

// The refusal repeats the name and value and then says what the setting accepts. 2147483648 is one
// more than a 32-bit int holds, and -1e999 overflows to minus infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesTheRequest,
    ::testing::Values(refused_case{"fps=inf", "fps=inf: not a frame rate (a number, 0 or more)"},
                      refused_case{"fps=nan", "fps=nan: not a frame rate (a number, 0 or more)"},
                      refused_case{"fps=-1e999", "fps=-1e999: not a frame rate (a number, 0 or more)"},
                      refused_case{"fps=-0.5", "fps=-0.5: not a frame rate (a number, 0 or more)"},
                      refused_case{"deflicker=-5", "deflicker=-5: not a target level (0 or more)"},
                      refused_case{"deflicker=2147483648", "deflicker=2147483648: not a target level (0 or more)"},
                      refused_case{"deflicker=nan", "deflicker=nan: not a target level (0 or more)"},
                      refused_case{"badpix=7", "badpix=7: not a bad-pixel mode (0, 1 or 2)"},
                      refused_case{"badpix=99999999999999999999999",
                                   "badpix=99999999999999999999999: not a bad-pixel mode (0, 1 or 2)"},
                      refused_case{"dual_iso=99", "dual_iso=99: not a dual-ISO mode (0, 1 or 2)"},
                      refused_case{"chroma_smooth=-2147483648",
                                   "chroma_smooth=-2147483648: not a chroma smoothing size (0, 2, 3 or 5)"},
                      refused_case{"chroma_smooth=4", "chroma_smooth=4: not a chroma smoothing size (0, 2, 3 or 5)"},
                      refused_case{"hdr_no_fullres=-1", "hdr_no_fullres=-1: not on or off (0 or 1)"},
                      refused_case{"hdr_interpolation_method=2",
                                   "hdr_interpolation_method=2: not an interpolation method (0 or 1)"}),
    [](const testing::TestParamInfo<refused_case>& row) { return row_name(row.index, row.param.query); });

TEST_F(ApplyFormVars, TakesTheEdgesOfTheRange)
{
    // 2147483647.9 is cut to 2147483647, the largest 32-bit int, and so passes where 2147483648 is
    // refused.
    EXPECT_EQ(apply("deflicker=2147483647.9&badpix=2&fps=1e300&chroma_smooth=3"), "");
    EXPECT_EQ(settings.deflicker.load(), 2147483647);
    EXPECT_EQ(settings.badpix.load(), 2);
    EXPECT_EQ(settings.fps.load(), 1e300);
    EXPECT_EQ(settings.chroma_smooth.load(), 3);
}

TEST_F(ApplyFormVars, OnlyARequestThatChangesAValueCountsAsAChange)
{
    uint64_t before = settings_take_snapshot(settings).generation;
    EXPECT_EQ(apply("badpix=1"), "");
    settings_snapshot after = settings_take_snapshot(settings);
    EXPECT_EQ(after.generation, before + 1);
    EXPECT_EQ(after.values.badpix, 1);
    // Both values equal what the record already holds, so the generation must stay at before + 1.
    EXPECT_EQ(apply("badpix=1&stripes=0"), "");
    EXPECT_EQ(settings_take_snapshot(settings).generation, before + 1);
    EXPECT_EQ(apply("fps=23.976"), "");
    EXPECT_EQ(settings_take_snapshot(settings).generation, before + 2);
}

TEST(SettingsJson, PrintsEveryFieldInOrder)
{
    settings_record settings;
    settings.fps = 1e300;
    // Stored directly, since apply_form_vars would refuse it; this shows that the printer handles
    // a sign.
    settings.deflicker = -5;
    settings.hdr_no_fullres = 1;
    std::string json = settings_json(settings);
    // rfind with position 0 can match only at the start, which makes this a prefix test. 1e300
    // prints as 301 digits, so the test looks at the first digit here and at the decimals below.
    EXPECT_EQ(json.rfind("{\"fps\": \"1", 0), 0u);
    EXPECT_NE(json.find(".000000\", \"deflicker\": \"-5\", \"name_scheme\": 0, \"badpix\": 0, "
                        "\"chroma_smooth\": 0, \"stripes\": 0, \"fix_pattern_noise\": 0, \"dual_iso\": 0, "
                        "\"hdr_interpolation_method\": 0, \"hdr_no_alias_map\": 0, \"hdr_no_fullres\": 1, "
                        "\"timecode\": 0, \"proxy\": 2}"),
              std::string::npos);
}

}  // namespace
