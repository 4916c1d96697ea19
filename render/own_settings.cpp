/*
 * Reads and writes the settings file in a recording's sidecar directory and lays its values over
 * those of the mount. own_settings_now opens the file on each call but returns the parsed result
 * kept in ms.own_settings while the file's identity and times agree; otherwise it parses the text
 * and replaces the entry. own_settings_write puts a new file in place by a rename and then calls
 * own_settings_now to refresh that entry. The table's lock covers lookups and updates, not the
 * reading or parsing.
 */
#include "render/own_settings.h"

#include "base/messages.h"
#include "base/sys_lock.h"
#include "render/mount_state.h"
#include "render/namespace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <vector>

namespace {

// A settings file is a few lines; anything larger is not one.
constexpr off_t most_bytes = 64 * 1024;

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// `present` is false in an entry just created by the map's operator[], so such an entry matches no
// file. The ctime is compared because a writer can set the mtime back, but not the ctime.
bool same_file(const own_settings_table::entry& e, const struct stat& st)
{
    return e.present && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           same_time(e.mtime, st.st_mtim) && same_time(e.ctime, st.st_ctim);
}

// Owns the descriptor and accepts a negative one as "none". A copy would close the same descriptor
// twice.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens the file below the sidecar directory without following a link on
// the last two steps (a link planted as NAME.RVD or as the file leads
// nowhere). -1 when there is none to read.
int open_settings_file(const std::string& container_path, struct stat* st)
{
    std::unique_ptr<char, void (*)(void*)> sidecar(sidecar_dir_of(container_path.c_str()), std::free);
    if (!sidecar)
        return -1;
    fd_closer dir{open(sidecar.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0)
        return -1;
    // Opened relative to the directory descriptor, so a sidecar path exchanged meanwhile has no
    // effect. O_NONBLOCK keeps the open from waiting on a FIFO of this name, which the fstat below
    // then turns down.
    int fd = openat(dir.fd, own_settings_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        // own_settings_now decides by errno: ENOENT and ENOTDIR drop the remembered entry,
        // anything else keeps it. A file of the wrong kind is reported as unreadable, not as gone.
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

std::string own_settings_path(const std::string& container_path)
{
    std::unique_ptr<char, void (*)(void*)> sidecar(sidecar_dir_of(container_path.c_str()), std::free);
    return sidecar ? std::string(sidecar.get()) + "/" + own_settings_name : std::string();
}

settings_overrides own_settings_now(mount_state& ms, const std::string& container_path)
{
    own_settings_table& t = ms.own_settings;
    struct stat st;
    fd_closer file{open_settings_file(container_path, &st)};
    if (file.fd < 0) {
        // Gone: a new file is new. Not readable by this caller: what
        // others read stays known.
        if (errno != ENOENT && errno != ENOTDIR)
            return {};
        sys_lock_guard guard(t.lock);
        auto it = t.by_container.find(container_path);
        if (it != t.by_container.end())
            t.by_container.erase(it);
        return {};
    }
    {
        sys_lock_guard guard(t.lock);
        auto it = t.by_container.find(container_path);
        if (it != t.by_container.end() && same_file(it->second, st))
            return it->second.own;
    }
    std::string path = own_settings_path(container_path);
    // Checked before memory is taken for the text: 65536 bytes still pass, 65537 do not.
    if (st.st_size > most_bytes) {
        msg_error("RVFFS: %s: not a settings file (more than %lld bytes); the mount's settings apply\n", path.c_str(),
                  static_cast<long long>(most_bytes));
        return {};
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(file.fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // The file may have shrunk since fstat; the text is cut to what was read, so no padding zeros
    // reach the parser.
    text.resize(got);
    std::vector<conf_problem> problems;
    settings_overrides own = parse_recording_conf(text, &problems);
    bool told;
    {
        sys_lock_guard guard(t.lock);
        own_settings_table::entry& e = t.by_container[container_path];
        // Must be evaluated before the fields below are filled in, after which it would be true
        // for this very file.
        told = same_file(e, st);
        e.present = true;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        e.size = st.st_size;
        e.mtime = st.st_mtim;
        e.ctime = st.st_ctim;
        e.own = own;
    }
    // Two readers of a new version at once: one of them tells its faults.
    if (!told)
        for (const conf_problem& p : problems)
            msg_error("RVFFS: %s:%d: %s: %s (line ignored)\n", path.c_str(), p.line, p.text.c_str(), p.why.c_str());
    return own;
}

settings_values effective_settings(const mount_state& ms, const settings_overrides& own)
{
    return settings_overlay(settings_take_snapshot(ms.settings).values, own);
}

uint64_t effective_settings_key(const mount_state& ms, const settings_overrides& own)
{
    return settings_rendering_key(effective_settings(ms, own));
}

// Returns 0 or a negative errno. The text goes to a temporary file in the same directory, is
// flushed and then renamed over the old one, so a reader finds either the old settings or the new,
// not half a file.
int own_settings_write(mount_state& ms, const std::string& container_path, const settings_overrides& own)
{
    std::unique_ptr<char, void (*)(void*)> sidecar(sidecar_dir_of(container_path.c_str()), std::free);
    if (!sidecar)
        return -ENOMEM;
    int dfd = open(sidecar.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0 && errno == ENOENT) {
        // EEXIST is accepted because another writer may have made the directory since the open
        // failed; the second open decides whether it is usable.
        if (mkdir(sidecar.get(), 0777 & ~ms.sidecar_umask) != 0 && errno != EEXIST)
            return -errno;
        dfd = open(sidecar.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dfd < 0)
        return -errno;
    fd_closer dir{dfd};
    std::string text = "# rvffs settings of this recording: one a line, as the mount options say them\n" +
                       format_recording_conf(own);
    std::random_device random;
    std::string temp;
    int fd = -1;
    // O_EXCL makes a name already in use fail with EEXIST, which leads to another random name, up
    // to eight times. Any other error ends the attempt at once.
    for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
        temp = std::string(".") + own_settings_name + "." + std::to_string(random() % 1000000000u);
        fd = openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666 & ~ms.sidecar_umask);
        if (fd < 0 && errno != EEXIST)
            return -errno;
    }
    if (fd < 0)
        return -EEXIST;
    size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!error && fsync(fd) != 0)
        error = errno;
    // Closed by hand because some file systems report a failed write only here. An earlier error
    // is kept, as it is nearer to the cause.
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && renameat(dir.fd, temp.c_str(), dir.fd, own_settings_name) != 0)
        error = errno;
    if (error) {
        // The error was saved before, so this call cannot overwrite it. Removing the temporary
        // file leaves the previous settings file untouched.
        unlinkat(dir.fd, temp.c_str(), 0);
        return -error;
    }
    (void)own_settings_now(ms, container_path);
    return 0;
}
