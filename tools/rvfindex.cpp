// rvfindex: builds (or reuses) the frame index NAME.IDX of each container
// given and prints its frame count.
#include "container/frame_index.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rvfindex CONTAINER.RVF...\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        uint32_t frames = count_frames(argv[i]);
        std::printf("%s: %u frames\n", argv[i], frames);
        if (frames == 0)
            status = 1;
    }
    return status;
}
