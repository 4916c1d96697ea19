/*
 * Reads from a file or a memory block behind one interface; a descriptor of 0 or more selects the
 * file.
 */
#include "base/byte_source.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int64_t source_read(const byte_source& source, uint64_t offset, void* out, size_t length)
{
    if (source.fd < 0) {
        if (offset >= source.size)
            return 0;
        // Subtracting after the check cannot wrap, whereas offset + length could.
        uint64_t left = source.size - offset;
        size_t n = length < left ? length : static_cast<size_t>(left);
        if (n)
            std::memcpy(out, source.data + offset, n);
        return static_cast<int64_t>(n);
    }
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return 0;
    auto* dest = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < length) {
        // The file position is signed, so going past INT64_MAX counts as the end of the source.
        uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(INT64_MAX))
            break;
        ssize_t n = pread(source.fd, dest + done, length - done, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already read win over the error: the caller gets a short count, which
            // source_read_exact turns into false.
            return done ? static_cast<int64_t>(done) : -errno;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t source_size(const byte_source& source)
{
    if (source.fd < 0)
        return static_cast<int64_t>(source.size);
    struct stat st;
    if (fstat(source.fd, &st) != 0)
        return -errno;
    return st.st_size;
}
