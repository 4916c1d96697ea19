// Opening the file set of a recording. The chunk names come from the
// container path by replacing its last two characters with the chunk number,
// whatever those characters are (clip.rvf gives clip.r00, clip.r01, ...);
// the first chunk that cannot be opened ends the set.
#include "container/chunks.h"

#include "base/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FILE** load_chunks(const char* container_path, int* count)
{
    *count = 0;
    size_t length = std::strlen(container_path);
    char* path = static_cast<char*>(std::malloc(length + 1));
    if (!path) {
        msg_error("load_chunks: malloc error (requested size %zu)\n", length + 1);
        return nullptr;
    }
    std::memcpy(path, container_path, length + 1);

    FILE** files = static_cast<FILE**>(std::calloc(RVF_MAX_FILES, sizeof(FILE*)));
    if (!files) {
        std::free(path);
        return nullptr;
    }
    files[0] = std::fopen(path, "rb");
    if (!files[0]) {
        msg_error("load_chunks: fopen('%s') error: %s\n", path, std::strerror(errno));
        std::free(files);
        std::free(path);
        return nullptr;
    }
    int opened = 1;
    // A path shorter than two characters has no chunk names.
    for (int j = 0; length >= 2 && j < RVF_MAX_FILES - 1; j++) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02d", j);
        path[length - 2] = digits[0];
        path[length - 1] = digits[1];
        FILE* chunk = std::fopen(path, "rb");
        if (!chunk)
            break;
        files[opened++] = chunk;
    }
    std::free(path);
    *count = opened;
    return files;
}

void close_chunks(FILE** files, int count)
{
    if (!files || count < 1 || count > RVF_MAX_FILES) {
        msg_error("close_chunks: faulty parameters\n");
        return;
    }
    for (int i = 0; i < count; i++)
        if (files[i])
            std::fclose(files[i]);
    std::free(files);
}
