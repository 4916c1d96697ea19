#include "app/lifecycle.h"

#include "app/descriptor_limit.h"
#include "app/env_expand.h"
#include "app/mount_point.h"
#include "app/options.h"
#include "base/messages.h"
#include "corrections/raw2ev.h"
#include "render/mount_state.h"
#include "vfs/init_reply.h"
#include "vfs/operations.h"
#include "vfs/read_ahead_window.h"
#include "web/access_token.h"
#include "web/web_server.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sched.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

bool is_directory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The -o lists of the command line ("-o LIST" or "-oLIST"), in order.
std::vector<const char*> option_lists(const struct fuse_args& args)
{
    std::vector<const char*> lists;
    for (int i = 1; i < args.argc; i++) {
        const char* a = args.argv[i];
        if (std::strcmp(a, "-o") == 0 && i + 1 < args.argc)
            lists.push_back(args.argv[i + 1]);
        else if (std::strncmp(a, "-o", 2) == 0)
            lists.push_back(a + 2);
    }
    return lists;
}

// True when one of the -o lists holds `option`.
bool option_given(const struct fuse_args& args, const char* option)
{
    for (const char* list : option_lists(args))
        if (std::strstr(list, option))
            return true;
    return false;
}

// With -o allow_other other users reach the mount; default_permissions makes
// the kernel keep the permission checks of the real files for them.
bool wants_allow_other(const struct fuse_args& args)
{
    return option_given(args, "allow_other");
}

// The FUSE workers when the command line gives no max_threads, and how many
// of them one user's recording opens (running and waiting) may hold: a
// quarter, at least the turns that run at once.
constexpr unsigned default_fuse_workers = 64;

int opens_per_user(unsigned threads)
{
    return static_cast<int>(std::max(threads / 4, 2u));
}

// One render worker per processor the process may run on, at least two, at
// most sixteen.
unsigned render_workers()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(n, 2, 16));
}

// The rendered files' budget: what the command line gives, or a quarter of
// the memory, at most 4 GiB.
uint64_t render_budget(int cache_mb)
{
    if (cache_mb > 0)
        return static_cast<uint64_t>(cache_mb) << 20;
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    uint64_t quarter = memory / 4;
    return quarter > 0 && quarter < (uint64_t(4) << 30) ? quarter : uint64_t(4) << 30;
}

struct fuse_args_owner {
    struct fuse_args args;
    ~fuse_args_owner() { fuse_opt_free_args(&args); }
};

struct plain_settings_owner {
    plain_settings plain = {};
    ~plain_settings_owner() { free_plain_settings(plain); }
};

// Serves the mounted session until it ends: the render workers and the web
// thread start here, once the process is where it stays.
int serve_mount(struct fuse_session* se, const struct fuse_cmdline_opts& opts, bool threads_given,
                const char* mountpoint, mount_state& ms, web_server& web)
{
    ms.shutdown = false;
    ms.one_request_thread = opts.singlethread != 0;
    // One slot per worker for the frames rendered ahead, and one more for a
    // reader whose frame nobody renders yet, so that every processor
    // renders ahead of a player and a jump still finds a slot.
    ms.renderings.render_slots = static_cast<int>(worker_pool_start(ms.workers, render_workers())) + 1;
    vfs_attach_session(ms, se);
    kernel_pages_start_drops(
        ms.kernel, [se, &ms] { vfs_drop_stale(se, ms, stale_nodes::after); },
        [se, &ms] { vfs_drop_stale(se, ms, stale_nodes::at_once); });
    kernel_pages_set_store(ms.kernel, [se, &ms](const std::string& path, uint64_t key, const uint8_t* header,
                                                uint64_t header_size, const uint8_t* data, uint64_t data_size) {
        return vfs_store_pages(se, ms, path, key, header, header_size, data, data_size);
    });
    kernel_pages_set_mount_root(ms.kernel, mountpoint);
    // The kernel's first request is answered before the loop starts.
    // With direct_io, files stay mappable shared where the kernel
    // allows it (the library cannot ask for that itself).
    (void)answer_init(se, ms.direct_io ? fuse_direct_io_allow_mmap : 0);
    // The kernel has taken the answer to its first request, which set
    // the mount's read-ahead window; widened now, buffered reads of a
    // frame come in 1 MiB requests, not 128 KiB ones.
    (void)widen_read_ahead(mountpoint, 1024);
    web_server_start(web, ms);
    int loop;
    if (opts.singlethread) {
        loop = fuse_session_loop(se);
    } else {
        std::unique_ptr<fuse_loop_config, void (*)(fuse_loop_config*)> config(fuse_loop_cfg_create(),
                                                                             fuse_loop_cfg_destroy);
        if (config) {
            fuse_loop_cfg_set_clone_fd(config.get(), static_cast<unsigned>(opts.clone_fd));
            // The command line's values; UINT_MAX means the option was not given.
            if (opts.max_idle_threads != UINT_MAX)
                fuse_loop_cfg_set_idle_threads(config.get(), opts.max_idle_threads);
            // Enough workers that one user's opens, which wait
            // for their turn on a worker, cannot hold them all.
            unsigned threads = threads_given && opts.max_threads != UINT_MAX ? opts.max_threads
                                                                              : default_fuse_workers;
            fuse_loop_cfg_set_max_threads(config.get(), threads);
            if (ms.allow_other)
                ms.builds.per_user_inside = opens_per_user(threads);
            else
                build_share_for_one_user(ms.builds);
        }
        loop = config ? fuse_session_loop_mt(se, config.get()) : -1;
    }
    // A lazy unmount that takes the connection down while requests
    // are still on their way ends the loop with the connection
    // aborted: that is the end of the mount, as asked, not a failure.
    int res = loop == 0 || loop == -ECONNABORTED || loop == -ENODEV ? 0 : 1;
    kernel_pages_stop_drops(ms.kernel);
    kernel_pages_set_store(ms.kernel, {});
    vfs_attach_session(ms, nullptr);
    kernel_pages_set_mount_root(ms.kernel, {});
    // A render worker reading the mount's own file waits for an answer that
    // no thread gives now: closing the connection ends its wait.
    if (kernel_pages_fills_made(ms.kernel))
        fuse_session_unmount(se);
    kernel_pages_stop_fills(ms.kernel);
    worker_pool_stop(ms.workers);
    return res;
}

// The kernel's cache times given with -o entry_timeout=, attr_timeout= and
// negative_timeout=, taken off the arguments; false on a bad value.
bool take_cache_times(struct fuse_args* args, mount_state& ms)
{
    struct times {
        double entry = -1, attr = -1, negative = -1;
    } given;
    const struct fuse_opt table[] = {
        {"entry_timeout=%lf", offsetof(times, entry), 0},
        {"attr_timeout=%lf", offsetof(times, attr), 0},
        {"negative_timeout=%lf", offsetof(times, negative), 0},
        FUSE_OPT_END,
    };
    if (fuse_opt_parse(args, &given, table, nullptr) != 0)
        return false;
    if (given.entry >= 0) {
        ms.entry_timeout = given.entry;
        ms.bound_entry_timeout = given.entry;
    }
    if (given.attr >= 0)
        ms.attr_timeout = given.attr;
    if (given.negative >= 0)
        ms.negative_timeout = given.negative;
    return true;
}

// The request size of -o max_read=N (the last one given), 0 when none.
unsigned max_read_given(const struct fuse_args& args)
{
    unsigned value = 0;
    for (const char* list : option_lists(args)) {
        for (const char* at = list; (at = std::strstr(at, "max_read=")) != nullptr; at++) {
            if (at != list && at[-1] != ',')
                continue;
            value = static_cast<unsigned>(std::strtoul(at + 9, nullptr, 10));
        }
    }
    return value;
}

// The FUSE loop as the library's own main runs it, split so that the web
// thread starts after the library has (perhaps) forked into the background.
int run_file_system(struct fuse_args* args, mount_state& ms, web_server& web, const char* web_token)
{
    // Checked before the library resolves the path, which fails on a
    // mount point left stale.
    const char* point = mount_point_argument(*args);
    if (point && !prepare_mount_point(point))
        return 1;
    // The library's own default for max_threads cannot be told from a value given.
    bool threads_given = option_given(*args, "max_threads=");
    struct fuse_cmdline_opts opts;
    if (fuse_parse_cmdline(args, &opts) != 0)
        return 1;
    std::unique_ptr<char, void (*)(void*)> mountpoint(opts.mountpoint, std::free);
    if (opts.show_version) {
        std::printf("FUSE library version %s\n", fuse_pkgversion());
        fuse_lowlevel_version();
        return 0;
    }
    if (!mountpoint) {
        std::fprintf(stderr, "fuse: no mount point\n");
        return 1;
    }
    ms.max_read = max_read_given(*args);
    if (!take_cache_times(args, ms))
        return 1;
    vfs_prepare(ms);
    struct fuse_session* se = fuse_session_new(args, &rvffs_lowlevel_ops, sizeof rvffs_lowlevel_ops, &ms);
    if (!se)
        return 1;
    int res = 1;
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, mountpoint.get()) == 0) {
            // In the foreground the process stays in the directory it started in,
            // where focus-pixel maps are looked up when that directory is the
            // process user's own and nobody else may write to it.
            int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The web interface's address is printed while standard error is still the terminal's.
            bool daemonized = web_access_prepare(ms.settings, web_token) && fuse_daemonize(opts.foreground) == 0;
            if (daemonized && opts.foreground && start_dir >= 0 && fchdir(start_dir) != 0)
                msg_error("RVFFS: cannot return to the starting directory: %s\n", std::strerror(errno));
            if (start_dir >= 0)
                close(start_dir);
            if (daemonized)
                res = serve_mount(se, opts, threads_given, mountpoint.get(), ms, web);
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    return res;
}

}  // namespace

int rvffs_main(int argc, char** argv)
{
    // Rendering allocates and frees frame-sized buffers all the time, on one
    // worker thread and frees them on another. Served from one heap and kept
    // there, their pages stay mapped; left to mmap or to per-thread arenas,
    // every frame would fault in and clear a few thousand fresh pages. But
    // memory freed in the heap stays resident, and a hostile mix of frame
    // sizes would then leave tens of MiB beyond what the render budget gives
    // out: buffers of 8 MiB and more go back to the system when freed. A
    // 1080p frame (4 MiB) still comes from the heap (playback measured as
    // fast as with 32 MiB; with 2 MiB every frame faulted in fresh pages).
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    fuse_args_owner owner{FUSE_ARGS_INIT(argc, argv)};
    struct fuse_args* args = &owner.args;
    plain_settings_owner parsed;
    plain_settings& plain = parsed.plain;
    int parsed_rc = parse_command_line(args, &plain);
    // What the parser keeps is copied: a token given on the command line
    // leaves the process's visible arguments at once.
    wipe_secrets(argc, argv);
    if (parsed_rc == -1)
        return 1;
    if (plain.show_help) {
        print_usage(stdout);
        std::printf("\nFUSE options:\n");
        fuse_cmdline_help();
        fuse_lowlevel_help();
        return 0;
    }
    if (plain.show_version) {
        print_version();
        return 0;
    }
    if (!plain.rvf_path) {
        msg_error("RVFFS: no rvf path specified\n");
        print_usage(stdout);
        return 1;
    }
    if (!check_option_values(plain) || !read_web_token_file(plain))
        return 1;
    // Made absolute while the working directory is the one it was given in.
    if (plain.asset_dir) {
        char* absolute = realpath(plain.asset_dir, nullptr);
        if (!absolute || !is_directory(absolute)) {
            msg_error("RVFFS: --asset-dir=%s: not a directory\n", plain.asset_dir);
            std::free(absolute);
            return 1;
        }
        std::free(plain.asset_dir);
        plain.asset_dir = absolute;
    }
    auto ms = std::make_unique<mount_state>();
    settings_record& settings = ms->settings;
    apply_plain_settings(plain, settings);
    ms->direct_io = plain.direct_io != 0;
    ms->focus_maps.asset_dir = settings.asset_dir;
    ms->wav_layouts.clock_time_reference = plain.timecode == 1;
    ms->renderings.budget = render_budget(plain.cache_mb);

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
    size_t descriptor_limit = raise_descriptor_limit();
    build_share_install(*ms);
    ms->allow_other = wants_allow_other(*args);
    if (ms->allow_other) {
        // Other users' open files and recording opens each get a share.
        ms->descriptors.per_user = descriptor_share_of_limit(descriptor_limit);
        fuse_opt_add_arg(args, "-odefault_permissions");
        // Root serving other users acts with each caller's rights.
        if (geteuid() == 0) {
            ms->shared = true;
            int n = getgroups(0, nullptr);
            if (n > 0) {
                ms->own_groups.resize(static_cast<size_t>(n));
                n = getgroups(n, ms->own_groups.data());
                ms->own_groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
            }
        }
    }

    ms->sidecar_umask = umask(0);
    web_server web;
    int status = run_file_system(args, *ms, web, plain.web_token);
    // Teardown: the web thread stops first, then the mount state goes with
    // everything it holds.
    ms->shutdown = true;
    web_server_stop(web);
    return status;
}
