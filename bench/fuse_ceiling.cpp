// The ceiling of a FUSE file system on this machine: N files of SIZE bytes
// served from one buffer in memory, with nothing computed and no lookup
// beyond the name's number. bench/dng_playback.sh mounts it beside rvffs,
// so that the figures say how far rvffs is from what FUSE itself allows.
//
//   bench_fuse_ceiling MOUNTPOINT FILES SIZE [--direct-io] [fuse options...]
//
// Files are named 000000.dng ...; --direct-io opens them for direct I/O
// (the kernel keeps no pages and passes reads of up to 1 MiB through);
// the library's own options (-f, -o kernel_cache, ...) apply as usual.
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct ceiling {
    long files = 0;
    off_t size = 0;
    std::vector<char> bytes;
    bool direct_io = false;
};

ceiling& state() { return *static_cast<ceiling*>(fuse_get_context()->private_data); }

// The file's number, or -1 when PATH names none of them.
long file_number(const char* path) {
    char* end = nullptr;
    if (path[0] != '/' || path[1] < '0' || path[1] > '9')
        return -1;
    long n = std::strtol(path + 1, &end, 10);
    if (std::strcmp(end, ".dng") != 0 || n >= state().files)
        return -1;
    return n;
}

int ceiling_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (file_number(path) < 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = state().size;
    return 0;
}

int ceiling_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                    fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (long i = 0; i < state().files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.dng", i);
        fill(buf, name, nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

int ceiling_open(const char* path, fuse_file_info*) { return file_number(path) < 0 ? -ENOENT : 0; }

int ceiling_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
    const ceiling& c = state();
    if (offset >= c.size)
        return 0;
    size_t n = std::min<size_t>(size, static_cast<size_t>(c.size - offset));
    std::memcpy(buf, c.bytes.data() + offset, n);
    return static_cast<int>(n);
}

void* ceiling_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = state().direct_io ? 1 : 0;
    return fuse_get_context()->private_data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT FILES SIZE [fuse options...]\n", argv[0]);
        return 2;
    }
    ceiling c;
    c.files = std::atol(argv[2]);
    c.size = std::atol(argv[3]);
    c.bytes.resize(static_cast<size_t>(c.size));
    for (size_t i = 0; i < c.bytes.size(); ++i)
        c.bytes[i] = static_cast<char>(i * 2654435761u >> 24);

    fuse_operations ops{};
    ops.getattr = ceiling_getattr;
    ops.readdir = ceiling_readdir;
    ops.open = ceiling_open;
    ops.read = ceiling_read;
    ops.init = ceiling_init;

    std::vector<char*> args{argv[0], argv[1]};
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--direct-io") == 0)
            c.direct_io = true;
        else
            args.push_back(argv[i]);
    }
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &c);
}
