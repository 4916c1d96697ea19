// A recording's own settings through the web interface: read as JSON,
// changed by a form, kept in the recording's rvffs.conf.
#pragma once

#include "base/byte_view.h"

#include <string>

struct mount_state;

// The real path of the recording that the request path `p` (/clips/A.RVF)
// names, inside the source directory; empty when it names none.
[[nodiscard]] std::string recording_of_request(mount_state& ms, const std::string& p);

// {"recording": P, "own": {field: value, ...}, "values": {field: value, ...}}:
// what the recording sets for itself (read from its file now) and the values
// its renderings use; fps as a number with six decimals as in /get_value.
[[nodiscard]] std::string recording_settings_json(mount_state& ms, const std::string& p,
                                                  const std::string& container);

// Applies the form variables of a request to the recording's own settings:
// a setting's field name with a value sets it for the recording (converted
// and checked as /set_value does), with "mount" it follows the mount's
// again; absent and empty variables change nothing. The file is written
// when anything changed. Empty on success; otherwise why nothing was
// stored ("badpix=7: not a bad-pixel mode (0, 1 or 2)", or the write's
// error).
[[nodiscard]] std::string apply_recording_form(mount_state& ms, const std::string& container, byte_view query,
                                               bool has_query, byte_view body);
