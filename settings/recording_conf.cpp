/*
 * Turns the text of a recording's settings into overrides and back. Parsing cuts the text into
 * lines, drops comments and blanks, and looks up each remaining line's word in setting_table, by
 * the setting's name or by one of its flags; a value that passes the check is stored together with
 * its bit in `given`. A line that fails is skipped, and reported if the caller passed a list,
 * while the others still take effect. Formatting walks the same table and writes one line per
 * given setting, in table order.
 */
#include "settings/recording_conf.h"

#include "settings/settings_check.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The option's word: its template without "--" and without "=%...".
std::string_view flag_word(const setting_flag& flag)
{
    std::string_view t = flag.templ;
    // A template must have at least its two dashes, or remove_prefix is undefined. "--name=%d"
    // gives "name"; without a '=' find returns npos and substr keeps the rest.
    t.remove_prefix(2);
    return t.substr(0, t.find('='));
}

bool takes_value(const setting_flag& flag)
{
    return std::string_view(flag.templ).find('=') != std::string_view::npos;
}

// The whole text as a number; false when it is not one.
bool read_number(std::string_view text, bool whole, double* out)
{
    if (text.empty() || text.size() > 64)
        return false;
    std::string s(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    if (whole) {
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno == ERANGE)
            return false;
        *out = static_cast<double>(v);
    } else {
        *out = std::strtod(s.c_str(), &end);
    }
    // Anything left after the number refuses the text: "12x" leaves end at the x.
    return end && *end == 0;
}

// Sets one line's setting into `own`; the reason when it cannot.
std::string take_line(std::string_view line, settings_overrides* own)
{
    size_t eq = line.find('=');
    std::string_view word = trimmed(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(eq + 1));
    bool has_value = eq != std::string_view::npos;
    for (size_t i = 0; i < setting_count; i++) {
        const setting_decl& d = setting_table[i];
        bool named = word == d.name;
        const setting_flag* flag = nullptr;
        for (const setting_flag& f : d.flags)
            if (f.templ && flag_word(f) == word)
                flag = &f;
        if (!named && !flag)
            continue;
        if (d.scope != setting_scope::recording)
            return "not a setting of a recording (only the mount has it)";
        double v;
        if (flag && !takes_value(*flag)) {
            if (!has_value || value == "on") {
                v = flag->value;
            } else if (value == "off") {
                // Off is stored as 0, which is already what such a flag sets, so "off" would have
                // no other value to give.
                if (flag->value == 0)
                    return "not a flag that can be turned off";
                v = 0;
            } else {
                return "takes no value but \"off\"";
            }
        } else {
            if (!has_value)
                return "needs a value (" + std::string(word) + "=...)";
            if (!read_number(value, !d.is_double, &v))
                return "not a number: " + std::string(value);
        }
        // The check comes before any write to `own`, so a refused line leaves an earlier accepted
        // value of the same setting in force.
        std::string why = setting_refusal(d.name, v);
        if (!why.empty())
            return why;
        // Bit i stands for row i of setting_table, here and in format_recording_conf. A setting
        // given twice keeps its last accepted value.
        own->given |= 1u << i;
        set_setting_value(own->values, i, v);
        return {};
    }
    return "unknown setting";
}

}  // namespace

settings_overrides parse_recording_conf(std::string_view text, std::vector<conf_problem>* problems)
{
    settings_overrides own;
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        number++;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // After a last line without a newline this is one past the size, which ends the loop.
        at = end + 1;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        std::string why = take_line(line, &own);
        if (!why.empty() && problems)
            problems->push_back({number, std::string(line), why});
    }
    return own;
}

std::string format_recording_conf(const settings_overrides& own)
{
    std::string out;
    for (size_t i = 0; i < setting_count; i++) {
        if (!(own.given & (1u << i)))
            continue;
        const setting_decl& d = setting_table[i];
        double v = setting_value(own.values, i);
        const setting_flag* word = nullptr;
        const setting_flag* valued = nullptr;
        for (const setting_flag& f : d.flags) {
            if (!f.templ)
                continue;
            if (takes_value(f))
                valued = &f;
            else if (f.value == v)
                word = &f;
        }
        char number[64];
        // 17 significant digits are enough for a double to read back as the same value.
        if (d.is_double)
            std::snprintf(number, sizeof number, "%.17g", v);
        else
            std::snprintf(number, sizeof number, "%d", static_cast<int>(v));
        if (word) {
            out += std::string(flag_word(*word)) + "\n";
        } else if (valued) {
            out += std::string(flag_word(*valued)) + "=" + number + "\n";
        } else if (v == 0) {
            // Off: the first word that turns it on, turned off.
            const setting_flag* on = nullptr;
            for (const setting_flag& f : d.flags)
                if (f.templ && !takes_value(f) && f.value != 0 && !on)
                    on = &f;
            // If the first such flag is "word" with value 2, a 0 is written as "word=off", which
            // take_line reads back as 0.
            out += on ? std::string(flag_word(*on)) + "=off\n" : std::string(d.name) + "=0\n";
        } else {
            out += std::string(d.name) + "=" + number + "\n";
        }
    }
    return out;
}
