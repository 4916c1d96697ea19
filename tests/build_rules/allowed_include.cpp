// Built as a source of container/: it may include its own folder and the
// layers below it, and compiles.
#include "base/byte_view.h"
#include "container/chunks.h"

size_t planted_allowed(const byte_view& bytes)
{
    return bytes.size;
}
