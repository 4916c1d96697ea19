// The settings as the web interface reads and writes them: /get_value prints
// them as JSON, /set_value stores the form variables of a request into them.
#pragma once

#include "base/byte_view.h"
#include "web/form_vars.h"

#include <string>

struct settings_record;
struct setting_decl;

// The value of a form text as the setting's conversion reads it: the
// leading number of the text (0 when it starts with none); a truncated one
// is cut toward zero. An integer too large for 64 bits reads as infinite,
// which no integer setting holds.
[[nodiscard]] double form_value(const setting_decl& setting, const char* text);

// The text a request gives setting `setting` (its form variable in the query,
// when the request had one, else in the body) into `text`: false when it
// gives none or an empty one.
[[nodiscard]] bool form_text(const setting_decl& setting, byte_view query, bool has_query, byte_view body,
                             char (&text)[form_value_size]);

// That text converted (form_value) into `value`: empty when the setting may
// hold it, else the refusal ("badpix=7: not a bad-pixel mode (0, 1 or 2)").
[[nodiscard]] std::string form_setting(const setting_decl& setting, const char* text, double* value);

// The settings record as JSON, keys in the record's order of the interface:
// fps (six decimals) and deflicker as JSON strings, the rest as numbers.
std::string settings_json(const settings_record& settings);

// For each setting, in order, looks its form variable up in the query (when
// the request had one) and, only when it is not there, in the body; a found,
// non-empty value is converted: fps is a decimal floating-point number,
// deflicker a floating-point number truncated toward zero, the others
// integers; as with the C library's conversions, text that does not start
// with a number reads as 0. When every converted value is one its setting
// may hold (settings/settings_check.h), they are all stored and the result
// is empty; otherwise nothing is stored and the result names the first
// refused value and why ("badpix=7: not a bad-pixel mode (0, 1 or 2)").
[[nodiscard]] std::string apply_form_vars(settings_record& settings, byte_view query, bool has_query, byte_view body);
