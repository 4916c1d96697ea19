// Built as a source of container/: a header of vfs/, a layer above, must not
// be found.
#include "vfs/fault_guard.h"

int planted_upward()
{
    return 0;
}
