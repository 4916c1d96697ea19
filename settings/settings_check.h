// Which values each processing setting may hold: the ones the command line
// can give it. The command line and the web interface check with the same
// rules, so that neither stores a value the other would refuse.
//
//   fps                      a finite number, 0 or more (0: the recording's own rate)
//   deflicker                0 or more (0: off)
//   name_scheme              0, 1 or 2 (file names, resolve names, base names)
//   chroma_smooth            0, 2, 3 or 5
//   badpix, dual_iso         0, 1 or 2
//   stripes, fix_pattern_noise, hdr_interpolation_method,
//   hdr_no_alias_map, hdr_no_fullres
//                            0 or 1
#pragma once

#include <string>
#include <string_view>

// Why the setting `name` (its field name) cannot hold `value`, as a short
// phrase ("not a frame rate (a number, 0 or more)"); empty when it can. An
// integer setting refuses a value with a fraction or out of its range; an
// unknown name refuses every value.
[[nodiscard]] std::string setting_refusal(std::string_view name, double value);
