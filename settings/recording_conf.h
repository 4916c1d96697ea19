// A recording's own settings, kept as text in rvffs.conf of its sidecar
// directory: one setting a line in the words of the mount options
// ("bad-pix", "cs3x3", "dual-iso", "fps=30", "deflicker=3000"), or a
// setting's field name with its value ("hdr_no_fullres=1"); "WORD=off"
// turns off a flag that the mount has on; "#" starts a comment; blank lines
// are nothing. Only settings of the renderings may be set there.
#pragma once

#include "settings/settings.h"

#include <string>
#include <string_view>
#include <vector>

// A line that was not taken: its number (from 1) and why.
struct conf_problem {
    int line = 0;
    std::string text;               // the line as written, without comment and blanks
    std::string why;
};

// The settings `text` sets; each line that names no setting of a recording
// or gives a value it may not hold is left out and told in `problems`, the
// other lines are taken all the same. A later line overrides an earlier one
// of the same setting.
[[nodiscard]] settings_overrides parse_recording_conf(std::string_view text, std::vector<conf_problem>* problems);

// The text of a file that sets `own`: one line per setting, in the words of
// the mount options where one says it, else as field=value.
[[nodiscard]] std::string format_recording_conf(const settings_overrides& own);
