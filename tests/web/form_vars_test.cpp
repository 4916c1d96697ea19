// Form variables: the lookup in a query or body, and how /set_value turns
// them into settings.
#include "settings/settings.h"
#include "web/form_vars.h"
#include "web/settings_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The view borrows the bytes of s. A temporary is fine as an argument of the call that reads it,
// but the view must not be kept longer.
byte_view view_of(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct lookup_case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
};

class FindFormVar : public ::testing::TestWithParam<lookup_case> {};

// The buffer is compared only when the variable was found; nothing is expected of its content
// otherwise.
TEST_P(FindFormVar, FindsTheFirstPairOfThatName)
{
    const lookup_case& c = GetParam();
    char value[form_value_size];
    std::string text = c.text;
    EXPECT_EQ(find_form_var(view_of(text), c.name, value), c.found);
    if (c.found) {
        EXPECT_STREQ(value, c.value);
    }
}

// Names match whole and without regard to case, and the first pair wins. Only the first = splits a
// pair, so a=fps=1 is a variable a. A name without = does not count as found, while fps= is found
// with an empty value. An incomplete or invalid percent sequence stays as written.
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
        lookup_case{"name=%41%62", "name", true, "Ab"}));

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
    // 297 encoded bytes decode to 99 characters, so this still fits.
    for (int i = 0; i < 99; i++)
        encoded += "%37";
    EXPECT_TRUE(find_form_var(view_of(encoded), "v", value));
}

TEST(FindFormVar, ReadsOnlyTheBytesOfTheView)
{
    const std::string buffer = "fps=12&badpix=2";
    // The five bytes end after fps=1, in the middle of the number 12. Reading on to the end of the
    // string would give 12 and would also find badpix.
    byte_view cut = {reinterpret_cast<const uint8_t*>(buffer.data()), 5};
    char value[form_value_size];
    ASSERT_TRUE(find_form_var(cut, "fps", value));
    EXPECT_STREQ(value, "1");
    EXPECT_FALSE(find_form_var(cut, "badpix", value));
    // The = is the very next byte of the buffer, just outside the view, so the name counts as
    // having no value.
    byte_view name_only = {reinterpret_cast<const uint8_t*>(buffer.data()), 3};
    EXPECT_FALSE(find_form_var(name_only, "fps", value));
}

class ApplyFormVars : public ::testing::Test {
protected:
    // has_query tells a request without a query from one whose query is empty.
    void apply(const std::string& query, const std::string& body = "", bool has_query = true)
    {
        apply_form_vars(settings, view_of(query), has_query, view_of(body));
    }

    settings_record settings;
};

TEST_F(ApplyFormVars, QueryFirstThenBody)
{
    // fps is in both places and the query's 24 wins; stripes is only in the body and is taken from
    // there.
    apply("fps=24", "fps=30&stripes=1");
    EXPECT_EQ(settings.fps.load(), 24.0);
    EXPECT_EQ(settings.stripes.load(), 1);

    // Present but empty in the query: the body is not asked.
    apply("badpix=", "badpix=2");
    // The empty value also converts to no new setting, so the field keeps its initial 0.
    EXPECT_EQ(settings.badpix.load(), 0);

    apply("", "dual_iso=1", false);
    EXPECT_EQ(settings.dual_iso.load(), 1);
}

TEST_F(ApplyFormVars, ConvertsAsTheCLibraryDoes)
{
    // Fractions are cut towards zero, so -3.9 gives -3, and text after the digits is ignored, so
    // 12abc gives 12. %2B5 decodes to +5, while the bare + of +1 decodes to a space, which is
    // skipped before the 1. Text without any number gives 0.
    apply("deflicker=-3.9&name_scheme=12abc&chroma_smooth=%2B5&hdr_no_fullres=+1&fix_pattern_noise=abc");
    EXPECT_EQ(settings.deflicker.load(), -3);
    EXPECT_EQ(settings.name_scheme.load(), 12);
    EXPECT_EQ(settings.chroma_smooth.load(), 5);
    EXPECT_EQ(settings.hdr_no_fullres.load(), 1);
    EXPECT_EQ(settings.fix_pattern_noise.load(), 0);

    apply("fps=abc&hdr_interpolation_method=1&hdr_no_alias_map=1");
    EXPECT_EQ(settings.fps.load(), 0.0);
    EXPECT_EQ(settings.hdr_interpolation_method.load(), 1);
    EXPECT_EQ(settings.hdr_no_alias_map.load(), 1);
}

struct kept_case {
    const char* query;
};

class KeepsTheField : public ApplyFormVars, public ::testing::WithParamInterface<kept_case> {};

TEST_P(KeepsTheField, WhenTheValueIsNoFiniteNumberThatFits)
{
    // None of the starting values is 0, so a field that was reset instead of kept would show.
    settings.fps = 25.0;
    settings.deflicker = 7;
    settings.badpix = 1;
    apply(GetParam().query);
    EXPECT_EQ(settings.fps.load(), 25.0);
    EXPECT_EQ(settings.deflicker.load(), 7);
    EXPECT_EQ(settings.badpix.load(), 1);
}

// 2147483648 and -2147483649 lie one step outside the 32-bit range, and 1e999 is too large for a
// double and becomes infinite. An empty badpix is kept as well, unlike a word such as abc, which
// converts to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsTheField,
    ::testing::Values(kept_case{"fps=inf&deflicker=inf&badpix="}, kept_case{"fps=nan&deflicker=nan"},
                      kept_case{"fps=-infinity&deflicker=-1e999"}, kept_case{"fps=1e999&deflicker=1e999"},
                      kept_case{"deflicker=2147483648&badpix=2147483648"},
                      kept_case{"deflicker=-2147483649&badpix=-2147483649"},
                      kept_case{"badpix=99999999999999999999999"}));

TEST_F(ApplyFormVars, TakesTheEdgesOfTheRange)
{
    // The fraction is dropped before the range counts: 2147483647.9 becomes 2147483647, which
    // still fits.
    apply("deflicker=2147483647.9&badpix=-2147483648&fps=1e300");
    EXPECT_EQ(settings.deflicker.load(), 2147483647);
    EXPECT_EQ(settings.badpix.load(), INT32_MIN);
    EXPECT_EQ(settings.fps.load(), 1e300);
}

TEST_F(ApplyFormVars, OnlyARequestThatChangesAValueCountsAsAChange)
{
    uint64_t before = settings_take_snapshot(settings).generation;
    apply("badpix=1");
    settings_snapshot after = settings_take_snapshot(settings);
    EXPECT_EQ(after.generation, before + 1);
    EXPECT_EQ(after.values.badpix, 1);
    // Both values equal what is already stored, badpix from the request before and stripes from
    // the start, so the generation stays.
    apply("badpix=1&stripes=0");
    EXPECT_EQ(settings_take_snapshot(settings).generation, before + 1);
    apply("fps=23.976");
    EXPECT_EQ(settings_take_snapshot(settings).generation, before + 2);
}

TEST(SettingsJson, PrintsEveryFieldInOrder)
{
    settings_record settings;
    // This prints as more than 300 digits, so the checks look only at its first digit and its
    // .000000 ending.
    settings.fps = 1e300;
    settings.deflicker = -5;
    settings.hdr_no_fullres = 1;
    std::string json = settings_json(settings);
    // Searching backwards from position 0 can match only at the very start of the text.
    EXPECT_EQ(json.rfind("{\"fps\": \"1", 0), 0u);
    EXPECT_NE(json.find(".000000\", \"deflicker\": \"-5\", \"name_scheme\": 0, \"badpix\": 0, "
                        "\"chroma_smooth\": 0, \"stripes\": 0, \"fix_pattern_noise\": 0, \"dual_iso\": 0, "
                        "\"hdr_interpolation_method\": 0, \"hdr_no_alias_map\": 0, \"hdr_no_fullres\": 1}"),
              std::string::npos);
}

}  // namespace
