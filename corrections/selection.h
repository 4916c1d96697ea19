// Partition-based selection of the k-th smallest value (k from 0), used for
// the order statistics and lower medians of the corrections and of the
// dual-ISO reconstruction. Both reorder their array. On n < 1, k < 0 or
// k ≥ n they print an error line on standard output and return 0.
#pragma once

#include <cstdint>

int32_t kth_smallest_int(int32_t* values, int n, int k);
int16_t kth_smallest_short(int16_t* values, int n, int k);
