// Built as a source of web/: the file system beside it must not be found.
#include "vfs/fault_guard.h"

int planted_sideways()
{
    return 0;
}
