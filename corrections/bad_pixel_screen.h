// A fast first look at a row for the bad-pixel repair: which samples it could
// change at all. The test is conservative, never the other way round: every
// sample the repair would change is named, and most it would keep are not.
// With b the black level, top = b + 16383 (where the EV table stops growing),
// p the sample and n2, n3 its second and third largest neighbour:
//   - p below b − 96 (the repair's cold test);
//   - p above b + 96 and 4 × (min(n2, top) − b) < min(p, top) − b + 8, or n2
//     at or below b: the hot test. Its EV difference of more than two stops
//     is floor(32768 log2 P) − floor(32768 log2 N) > 65536, which needs
//     P > 4N (P, N the clamped distances from black); the 8 covers rounding;
//   - aggressive: the same with 2 × (min(n3, top) − b), which also covers the
//     one-stop tests against n2 and n3 (n3 ≤ n2, and EV grows with the
//     sample above the black level).
// Vector lanes do eight or sixteen samples at a time (sixteen where the
// processor has AVX2, chosen at run time).
#pragma once

#include <cstddef>
#include <cstdint>

struct bad_pixel_levels {
    uint16_t black = 0;
    bool aggressive = false;
};

// Writes into xs, in ascending order, the x in [begin, end) whose sample in
// `row` may be repaired, with the neighbours of the same colour in rows
// `row − step × pitch` and `row + step × pitch` and at x ± 2; returns how many.
// xs holds end − begin entries; every neighbour must be inside the buffer.
// `vector` false does the same test one sample at a time.
size_t screen_bad_pixels(const uint16_t* row, ptrdiff_t step_pitch, int begin, int end, const bad_pixel_levels& levels,
                         int32_t* xs, bool vector = true);
