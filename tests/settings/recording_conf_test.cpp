/*
 * Checks that a recording's own settings text, parsed into overrides and laid over the mount's
 * settings, gives the expected values. Most tests go from text through parse_recording_conf to
 * settings_overlay and compare the resulting fields; refused lines are gathered in a list of
 * conf_problem. The rest check that written overrides read back equal, that the rendering key
 * follows the settings of recording scope, and that the setting table's own values pass its
 * checks.
 */
#include "settings/recording_conf.h"
#include "settings/settings_check.h"
#include "settings/setting_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A null problems list is for callers that do not look at refused lines.
settings_values overlaid(const settings_values& mount, const char* text, std::vector<conf_problem>* problems)
{
    return settings_overlay(mount, parse_recording_conf(text, problems));
}

}  // namespace

TEST(RecordingConf, WordsOfTheMountOptionsSetTheirFields)
{
    std::vector<conf_problem> problems;
    // The text mixes a whole-line comment, indentation, a trailing comment, bare words and
    // name=value pairs. A bare word carries its own value: cs3x3 stores 3 in chroma_smooth,
    // dual-iso stores 2 in dual_iso.
    settings_values v = overlaid({}, "# takes of the second day\nbad-pix\n  cs3x3  # smooth\ndual-iso\nfps=30\n"
                                     "deflicker=3000\nmean23\nno-alias-map\nhdr_no_fullres=1\nstripes\n"
                                     "fix-pattern-noise\n",
                                 &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(v.badpix, 1);
    EXPECT_EQ(v.chroma_smooth, 3);
    EXPECT_EQ(v.dual_iso, 2);
    EXPECT_EQ(v.fps, 30.0);
    EXPECT_EQ(v.deflicker, 3000);
    EXPECT_EQ(v.hdr_interpolation_method, 1);
    EXPECT_EQ(v.hdr_no_alias_map, 1);
    EXPECT_EQ(v.hdr_no_fullres, 1);
    EXPECT_EQ(v.stripes, 1);
    EXPECT_EQ(v.fix_pattern_noise, 1);
}

TEST(RecordingConf, WhatIsNotSetFollowsTheMountAndOffTurnsAFlagOff)
{
    settings_values mount;
    mount.badpix = 2;
    mount.stripes = 1;
    mount.fps = 25;
    mount.name_scheme = 1;
    // The first line ends in CR LF, so the CR must not become part of the value "off". Turning off
    // really-bad-pix clears the 2 that came from the mount.
    settings_values v = overlaid(mount, "stripes=off\r\nreally-bad-pix=off\n", nullptr);
    EXPECT_EQ(v.stripes, 0);
    EXPECT_EQ(v.badpix, 0);
    EXPECT_EQ(v.fps, 25.0);
    EXPECT_EQ(v.name_scheme, 1);
    // A later line wins.
    EXPECT_EQ(overlaid(mount, "cs2x2\ncs5x5\n", nullptr).chroma_smooth, 5);
    // The result is 0, not the mount's 2: an explicit off is an override too.
    EXPECT_EQ(overlaid(mount, "bad-pix\nbad-pix=off\n", nullptr).badpix, 0);
}

TEST(RecordingConf, EachBadLineIsToldWithItsNumberAndChangesNothingElse)
{
    struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"bad-pixels", "unknown setting"},
        {"resolve-naming", "not a setting of a recording (only the mount has it)"},
        {"fps=fast", "not a number: fast"},
        {"fps=-1", "not a frame rate (a number, 0 or more)"},
        {"deflicker=12.5", "not a number: 12.5"},
        {"deflicker", "needs a value (deflicker=...)"},
        {"badpix=7", "not a bad-pixel mode (0, 1 or 2)"},
        {"cs3x3=yes", "takes no value but \"off\""},
        {"alias-map=off", "not a flag that can be turned off"},
        {"name_scheme=2", "not a setting of a recording (only the mount has it)"},
    };
    for (const auto& c : cases) {
        // The bad line comes third, after a blank one, so the expected number 3 shows that blank
        // lines count. The fps line after it shows that parsing goes on.
        std::string text = std::string("bad-pix\n\n") + c.line + "\nfps=24\n";
        std::vector<conf_problem> problems;
        settings_overrides own = parse_recording_conf(text, &problems);
        ASSERT_EQ(problems.size(), 1u) << c.line;
        EXPECT_EQ(problems[0].line, 3) << c.line;
        EXPECT_EQ(problems[0].text, c.line);
        EXPECT_EQ(problems[0].why, c.why) << c.line;
        settings_values v = settings_overlay({}, own);
        EXPECT_EQ(v.badpix, 1) << c.line;
        EXPECT_EQ(v.fps, 24.0) << c.line;
        // Comparing the whole struct also catches a bad line that altered a field not checked by
        // name.
        settings_values expect;
        expect.badpix = 1;
        expect.fps = 24;
        EXPECT_EQ(v, expect) << c.line;
    }
}

TEST(RecordingConf, WrittenTextReadsBackAsTheSameSettings)
{
    settings_overrides own;
    const char* text = "really-bad-pix\ncs5x5\ndual-iso-preview\nfps=23.976\ndeflicker=2500\nstripes=off\n"
                       "hdr_no_fullres=1\namaze-edge\nalias-map\n";
    std::vector<conf_problem> problems;
    own = parse_recording_conf(text, &problems);
    ASSERT_TRUE(problems.empty());
    std::string written = format_recording_conf(own);
    // Overrides are compared before any overlay, so a setting turned off must stay distinct from
    // one never set.
    EXPECT_EQ(parse_recording_conf(written, &problems), own) << written;
    EXPECT_TRUE(problems.empty()) << written;
    EXPECT_NE(written.find("really-bad-pix\n"), std::string::npos);
    EXPECT_NE(written.find("stripes=off\n"), std::string::npos);
}

TEST(RenderingKey, ChangesWithEveryRenderingSettingAndNotWithTheNames)
{
    settings_values base;
    uint64_t k = settings_rendering_key(base);
    for (size_t i = 0; i < setting_count; i++) {
        settings_values v = base;
        const setting_decl& d = setting_table[i];
        // Each pass changes one setting from the defaults. The value given, 1 or 7, must differ
        // from that setting's default, or the key could not change.
        set_setting_value(v, i, d.rule == setting_rule::choice ? 1 : 7);
        if (d.scope == setting_scope::recording)
            EXPECT_NE(settings_rendering_key(v), k) << d.name;
        else
            EXPECT_EQ(settings_rendering_key(v), k) << d.name;
    }
}

TEST(SettingTable, EveryOptionValueIsOneItsSettingMayHold)
{
    for (const setting_decl& d : setting_table) {
        EXPECT_EQ(setting_refusal(d.name, d.initial), "") << d.name;
        // A template with a percent sign takes its value from the user, so only flags with a fixed
        // value are checked.
        for (const setting_flag& f : d.flags)
            if (f.templ && !std::strchr(f.templ, '%')) {
                EXPECT_EQ(setting_refusal(d.name, f.value), "") << f.templ;
            }
    }
}
