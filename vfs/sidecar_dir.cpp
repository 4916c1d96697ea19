#include "vfs/sidecar_dir.h"

#include "base/heap_text.h"
#include "render/generated_file.h"
#include "render/mount_state.h"
#include "render/namespace.h"

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// An open directory descriptor, closed on every way out.
struct dir_fd {
    int fd = -1;
    dir_fd() = default;
    explicit dir_fd(int value) : fd(value) {}
    dir_fd(const dir_fd&) = delete;
    dir_fd& operator=(const dir_fd&) = delete;
    ~dir_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int value = fd;
        fd = -1;
        return value;
    }
    void reset(int value)
    {
        if (fd >= 0)
            close(fd);
        fd = value;
    }
};

// The components of a path, without empty ones; false when one is "." or
// "..", which no real path of ours holds.
bool components_of(const std::string& path, std::vector<std::string>* out)
{
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            out->push_back(std::move(part));
        at = end + 1;
    }
    return true;
}

// The directory `name` in `parent`, never through a symlink: -ELOOP when
// it is one, -ENOTDIR when it is something else.
int open_directory_at(int parent, const std::string& name)
{
    int fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -ELOOP;
    return -err;
}

// True when the open directory holds no entry but "." and "..".
bool is_empty_directory(int fd)
{
    int copy = dup(fd);
    if (copy < 0)
        return false;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return false;
    }
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// While the calling thread acts with a caller's file-system identity, takes
// the daemon's own for a moment (the kernel gives root's file capabilities
// back with fsuid 0), and the caller's again after.
struct daemon_identity {
    uid_t uid;
    gid_t gid;
    daemon_identity()
    {
        uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
        gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
        setfsuid(geteuid());
        setfsgid(getegid());
    }
    ~daemon_identity()
    {
        int saved = errno;
        setfsgid(gid);
        setfsuid(uid);
        errno = saved;
    }
    daemon_identity(const daemon_identity&) = delete;
    daemon_identity& operator=(const daemon_identity&) = delete;
};

// Makes the sidecar directory `name` in `parent` (the recording's
// directory) for the recording `recording_name` there, with the caller's
// rights, and hands it to the recording's owner. 0 when it exists after.
int make_sidecar_dir(mount_state& ms, int parent, const std::string& name, const std::string& recording_name)
{
    struct stat entry, rec, dir;
    if (fstatat(parent, recording_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // The recording's permissions are those of its file (a link's target);
    // its owner is whoever put it here.
    rec = entry;
    if (S_ISLNK(entry.st_mode) && fstatat(parent, recording_name.c_str(), &rec, 0) != 0)
        return -errno;
    if (fstat(parent, &dir) != 0)
        return -errno;
    mode_t mode = (0777 & ~ms.sidecar_umask & ~S_IWGRP) | (rec.st_mode & S_IWGRP);
    if (mkdirat(parent, name.c_str(), mode) != 0)
        return errno == EEXIST ? 0 : -errno;
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;  // gone or replaced at once: the walk that follows tells
    dir_fd made(fd);
    struct stat st;
    uid_t creator = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    // Only the empty directory this call made is handed over.
    if (fstat(fd, &st) != 0 || st.st_uid != creator || !is_empty_directory(fd))
        return 0;
    gid_t group = (dir.st_mode & S_ISGID) ? dir.st_gid : entry.st_gid;
    mode_t bits = mode | (st.st_mode & S_ISGID);
    if (geteuid() == 0) {
        daemon_identity daemon;
        (void)fchown(fd, entry.st_uid, group);
        (void)fchmod(fd, bits);
    } else {
        // Without root the directory stays its maker's; it takes the
        // recording's group where the maker belongs to it.
        (void)fchown(fd, static_cast<uid_t>(-1), group);
        (void)fchmod(fd, bits);
    }
    return 0;
}

// The sidecar directory of `container` (a real path under the source
// directory) as a descriptor, made first when `make`; or a negated error.
int walk_to_sidecar(mount_state& ms, const char* container, bool make)
{
    const std::string& root = ms.settings.rvf_path;
    std::string path(container);
    if (root.empty() || path.compare(0, root.size(), root) != 0 ||
        (root.back() != '/' && path.size() > root.size() && path[root.size()] != '/'))
        return -ENOENT;
    std::vector<std::string> parts;
    if (!components_of(path.substr(root.size()), &parts) || parts.empty())
        return -ENOENT;
    std::string recording_name = parts.back();
    parts.pop_back();
    heap_text sidecar_path(sidecar_dir_of(recording_name.c_str()));
    if (!sidecar_path)
        return -ENOMEM;
    std::string sidecar(sidecar_path.get());

    dir_fd at(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0)
        return -errno;
    for (const std::string& part : parts) {
        int next = open_directory_at(at.fd, part);
        if (next < 0)
            return next;
        at.reset(next);
    }
    int fd = open_directory_at(at.fd, sidecar);
    if (fd == -ENOENT && make) {
        if (int made = make_sidecar_dir(ms, at.fd, sidecar, recording_name))
            return made;
        fd = open_directory_at(at.fd, sidecar);
    }
    return fd;
}

}  // namespace

real_place::~real_place()
{
    if (dir >= 0)
        close(dir);
}

int locate_real(mount_state& ms, const char* virtual_path, bool make, real_place* out)
{
    char *container_raw, *rest_raw;
    if (split_container_path(ms, virtual_path, &container_raw, &rest_raw)) {
        heap_text container(container_raw), rest(rest_raw);
        std::vector<std::string> parts;
        if (*rest.get() && !components_of(rest.get(), &parts))
            return -ENOENT;
        generated_kind kind;
        bool generated = parts.size() == 1 && !std::strchr(rest.get(), '/') && generated_kind_of(rest.get(), &kind);
        if (!parts.empty() && !generated) {
            int fd = walk_to_sidecar(ms, container.get(), make);
            if (fd < 0)
                return fd;
            dir_fd at(fd);
            // The first component as the sidecar directory keeps it.
            parts.front() = sidecar_stored_name(ms, container.get(), parts.front(), [&](const std::string& name) {
                struct stat st;
                return fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            });
            for (size_t i = 0; i + 1 < parts.size(); i++) {
                int next = open_directory_at(at.fd, parts[i]);
                if (next < 0)
                    return next;
                at.reset(next);
            }
            out->dir = at.release();
            out->name = parts.back();
            out->in_sidecar = true;
            return 0;
        }
    }
    heap_text real(map_real_path(ms, virtual_path));
    if (!real) {
        out->generated = true;
        return 0;
    }
    out->dir = AT_FDCWD;
    out->name = real.get();
    return 0;
}

int open_sidecar_dir(mount_state& ms, const char* container_path)
{
    int fd = walk_to_sidecar(ms, container_path, false);
    if (fd < 0)
        return fd;
    dir_fd at(fd);
    int listed = openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return listed < 0 ? -errno : listed;
}
