// Wirth's selection: narrow a window around rank k by partitioning it about
// the value currently at k until the window closes on it.
#include "corrections/selection.h"

#include "base/messages.h"

#include <utility>

namespace {

template <typename T>
T kth_smallest(T* values, int n, int k)
{
    int l = 0;
    int m = n - 1;
    while (l < m) {
        T x = values[k];
        int i = l;
        int j = m;
        do {
            while (values[i] < x)
                i++;
            while (x < values[j])
                j--;
            if (i <= j) {
                std::swap(values[i], values[j]);
                i++;
                j--;
            }
        } while (i <= j);
        if (j < k)
            l = i;
        if (k < i)
            m = j;
    }
    return values[k];
}

} // namespace

int32_t kth_smallest_int(int32_t* values, int n, int k)
{
    if (n < 1 || k < 0 || k >= n) {
        msg_info("error: kth_smallest_int(n=%d, k=%d)\n", n, k);
        return 0;
    }
    return kth_smallest(values, n, k);
}

int16_t kth_smallest_short(int16_t* values, int n, int k)
{
    if (n < 1 || k < 0 || k >= n) {
        msg_info("error: kth_smallest_short(n=%d, k=%d)\n", n, k);
        return 0;
    }
    return kth_smallest(values, n, k);
}
