#include "app/lifecycle.h"

#include "app/env_expand.h"
#include "app/options.h"
#include "settings/settings.h"
#include "base/messages.h"
#include "corrections/focus_pixels.h"
#include "corrections/raw2ev.h"
#include "corrections/stripes.h"
#include "dualiso/dual_iso.h"
#include "outputs/wav.h"
#include "vfs/container_dir.h"
#include "render/render_cache.h"
#include "render/name_map.h"
#include "render/namespace.h"
#include "vfs/operations.h"
#include "web/web_server.h"

#include <climits>
#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fuse.h>
#include <string>
#include <sys/stat.h>

namespace {

bool is_directory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With -o allow_other other users reach the mount; default_permissions makes
// the kernel keep the permission checks of the real files for them.
bool wants_allow_other(const struct fuse_args& args)
{
    for (int i = 1; i < args.argc; i++) {
        const char* a = args.argv[i];
        const char* list = nullptr;
        if (std::strcmp(a, "-o") == 0 && i + 1 < args.argc)
            list = args.argv[i + 1];
        else if (std::strncmp(a, "-o", 2) == 0)
            list = a + 2;
        if (list && std::strstr(list, "allow_other"))
            return true;
    }
    return false;
}

// The FUSE loop as the library's own main runs it, split so that the web
// thread starts after the library has (perhaps) forked into the background.
int run_file_system(struct fuse_args* args)
{
    char* mountpoint = nullptr;
    int multithreaded = 0;
    struct fuse* fuse = fuse_setup(args->argc, args->argv, &rvffs_operations,
                                   sizeof rvffs_operations, &mountpoint, &multithreaded, nullptr);
    if (!fuse)
        return 1;
    shutdown_flag = false;
    // The web interface thread starts here, once the process is where it stays.
    web_server_start();
    int res = multithreaded ? fuse_loop_mt(fuse) : fuse_loop(fuse);
    fuse_teardown(fuse, mountpoint);
    return res == -1 ? 1 : 0;
}

void teardown(struct fuse_args* args)
{
    fuse_opt_free_args(args);
    shutdown_flag = true;
    web_server_stop();
    release_stripe_records();
    cache_release_all();
    name_map_release();
    attr_cache_release();
    release_focus_pixel_maps();
    release_wav_layouts();
    release_dual_iso_tables();
}

}  // namespace

int rvffs_main(int argc, char** argv)
{
    // Rendering allocates and frees frame-sized buffers all the time, on one
    // worker thread and frees them on another. Served from one heap and kept
    // there, their pages stay mapped; left to mmap or to per-thread arenas,
    // every frame would fault in and clear a few thousand fresh pages.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    plain_settings plain = {};
    if (fuse_opt_parse(&args, &plain, rvffs_option_table, nullptr) == -1)
        return 1;
    bool have_path = plain.rvf_path != nullptr;
    apply_plain_settings(plain);
    std::free(plain.rvf_path);
    std::free(plain.port);

    int status = 1;
    if (settings.show_version.load()) {
        print_version();
        teardown(&args);
        return 1;
    }
    if (!have_path) {
        print_usage();
        teardown(&args);
        return 1;
    }

    // The raw-to-EV tables are complete before any other thread exists.
    get_raw2ev_double(0);
    get_raw2ev(0);
    get_ev2raw();

    std::string expanded;
    bool expanded_ok = expand_env_refs(settings.rvf_path, expanded);
    if (!is_directory(settings.rvf_path)) {
        if (expanded_ok && is_directory(expanded)) {
            settings.rvf_path = expanded;
        } else {
            msg_error("RVFFS: rvf path is not a directory\n");
            teardown(&args);
            return 1;
        }
    }
    // Nothing may depend on the working directory later: in the background
    // the library changes to "/".
    if (char* absolute = realpath(settings.rvf_path.c_str(), nullptr)) {
        settings.rvf_path = absolute;
        std::free(absolute);
    }
    tzset();
    if (wants_allow_other(args))
        fuse_opt_add_arg(&args, "-odefault_permissions");

    mode_t initial_mask = umask(0);
    set_sidecar_umask(initial_mask);
    status = run_file_system(&args);
    teardown(&args);
    return status;
}
