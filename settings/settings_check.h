// Which values each processing setting may hold: the ones the command line
// can give it, as settings/setting_table.h declares them. The command line,
// the web interface and a recording's rvffs.conf check with the same rules,
// so that none stores a value another would refuse.
#pragma once

#include <string>
#include <string_view>

// Why the setting `name` (its field name) cannot hold `value`, as a short
// phrase ("not a frame rate (a number, 0 or more)"); empty when it can. An
// integer setting refuses a value with a fraction or out of its range; an
// unknown name refuses every value.
[[nodiscard]] std::string setting_refusal(std::string_view name, double value);
