#include "vfs/operations.h"

#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/own_settings.h"
#include "render/read_ahead.h"
#include "render/request_user.h"
#include "base/worker_pool.h"
#include "settings/settings.h"
#include "vfs/caller_identity.h"
#include "vfs/container_dir.h"
#include "vfs/fault_guard.h"
#include "vfs/file_handle.h"
#include "vfs/generated_read.h"
#include "vfs/mirror.h"
#include "vfs/node_table.h"
#include "vfs/passthrough.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// Every operation whose row checks its path refuses a path with a "." or
// ".." component before anything maps it, so no operation can reach outside
// the source directory, and a path whose real counterpart could not be
// named (longer than PATH_MAX).

namespace {

int path_refusal(const mount_state& ms, const char* path)
{
    if (!path)
        return -ENOENT;
    if (std::strlen(path) + ms.settings.rvf_path.size() + 8 >= PATH_MAX)
        return -ENAMETOOLONG;
    return virtual_path_is_safe(path) ? 0 : -ENOENT;
}

// Exchanging or refusing to replace are not offered, and the new name is
// checked as the old one is.
int rename_checked(mount_state& ms, const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    if (int refused = path_refusal(ms, to))
        return refused;
    return rvffs_rename(ms, from, to);
}

}  // namespace

#define RVFFS_DEFINE_WRAP(name, number, identity, checks_path, function, params, args) \
    int rvffs_wrap_##name(mount_state& ms, const char* path RVFFS_PARAMS params)       \
    {                                                                                  \
        return run_guarded("rvffs_wrap_" #name, number, [&] {                          \
            if (checks_path) {                                                         \
                if (int refused = path_refusal(ms, path))                              \
                    return refused;                                                    \
            }                                                                          \
            return function(ms, path RVFFS_PARAMS args);                               \
        });                                                                            \
    }
RVFFS_OPERATIONS(RVFFS_DEFINE_WRAP)
#undef RVFFS_DEFINE_WRAP

namespace {


// The inode number a plain listing gives a name the kernel has not looked
// up: none of its own (the others get their node's id).
constexpr ino_t unknown_ino = 0xffffffff;

mount_state& state_of(fuse_req_t req)
{
    return *static_cast<mount_state*>(fuse_req_userdata(req));
}

// Runs `operation(ms, caller)` with the identity the row asks for: the
// caller's file-system identity when the mount serves other users, put back
// when the operation returns (also from a fault caught inside it: the guard
// returns normally to here). Reads, writes, syncs and releases of an open
// handle act on what open checked with the caller's rights (a descriptor, a
// recording); they need no identity of their own, which spares the hot path
// a look at /proc per read. Replies with the error the operation returns
// unless it replied itself (it then returns 1).
template <typename Operation>
void serve(fuse_req_t req, operation_id id, const struct fuse_file_info* fi, Operation&& operation)
{
    mount_state& ms = state_of(req);
    const struct fuse_ctx* context = fuse_req_ctx(req);
    caller_ids caller{context->uid, context->gid};
    int result;
    if (row_of(id).identity == op_identity::handle && fi && fi->fh) {
        result = operation(ms, caller);
    } else {
        request_user_scope user(context->uid, context->pid);
        if (!ms.shared) {
            result = operation(ms, caller);
        } else {
            caller_scope scope(caller_of(req, caller, ms.shared, ms.own_groups));
            result = scope.failed ? -EPERM : operation(ms, caller);
        }
    }
    if (result <= 0)
        fuse_reply_err(req, -result);
}

// The node of `ino`; false when the kernel names one this mount no longer
// knows (a handle kept from before it went).
bool node_of(mount_state& ms, fuse_ino_t ino, node_info* out)
{
    return node_find(*ms.nodes, ino, out);
}

// The rendering key of the settings a DNG of `path` renders with now: the
// mount's, with what its recording sets for itself in their place;
// UINT64_MAX when `path` is not in a container's directory.
uint64_t dng_settings_key(mount_state& ms, const char* path)
{
    char* container = find_container(ms, path);
    if (!container)
        return UINT64_MAX;
    std::string real(container);
    std::free(container);
    return effective_settings_key(ms, own_settings_now(ms, real));
}

// A generated DNG's (or proxy movie's) identity: the key of the settings it
// is made with.
std::string dng_identity(uint64_t settings_key)
{
    return "g" + std::to_string(settings_key);
}

// What a node is made of besides its path: a real file's device and inode,
// a generated DNG's or proxy's settings key, nothing for the other generated
// files and the containers (whose names say what they are).
std::string identity_of(const struct stat& st, bool bound, uint64_t settings_key)
{
    if (st.st_ino != 0)
        return "r" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (S_ISDIR(st.st_mode))
        return "c";
    if (bound)
        return dng_identity(settings_key);
    return "f";
}

// A container is answered with attributes that follow its recording's file
// (owner, mode, times), and so are the attributes the kernel keeps of its
// generated files. When the container's attributes change (the file was given
// another mode or owner, or written anew), what the kernel keeps of those is
// dropped, so that it asks for them again.
void container_answered(mount_state& ms, uint64_t id, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || st.st_ino != 0 || !ms.nodes->session)
        return;
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; i++, v >>= 8)
            h = (h ^ (v & 0xff)) * 0x100000001b3ull;
    };
    mix(st.st_mode);
    mix(st.st_uid);
    mix(st.st_gid);
    mix(static_cast<uint64_t>(st.st_mtim.tv_sec));
    mix(static_cast<uint64_t>(st.st_mtim.tv_nsec));
    mix(static_cast<uint64_t>(st.st_ctim.tv_sec));
    mix(static_cast<uint64_t>(st.st_ctim.tv_nsec));
    if (h == 0)
        h = 1;
    if (!node_note_attrs(*ms.nodes, id, h))
        return;
    // Attributes only (a negative offset): the pages stay with the node
    // whose bytes they are.
    for (uint64_t child : node_children_known(*ms.nodes, id))
        (void)fuse_lowlevel_notify_inval_inode(ms.nodes->session, child, -1, 0);
}

// The entry the kernel gets for a node with attributes `st` (`bound`: of a
// settings generation).
void fill_entry(const mount_state& ms, uint64_t id, uint64_t generation, const struct stat& st,
                struct fuse_entry_param* e, bool bound = false)
{
    std::memset(e, 0, sizeof *e);
    e->ino = id;
    e->generation = generation;
    e->attr = st;
    e->attr.st_ino = id;
    e->attr_timeout = ms.attr_timeout;
    e->entry_timeout = bound ? ms.bound_entry_timeout : ms.entry_timeout;
}

// The settings generation the generated file `path` is made with now: a
// DNG's rendering key, a proxy movie's key; UINT64_MAX for the files that no
// setting changes (and for names outside a container).
uint64_t bound_settings_key(mount_state& ms, const std::string& path, const uint64_t* known_dng_key)
{
    generated_kind kind;
    if (!generated_kind_of(path.c_str(), &kind))
        return UINT64_MAX;
    if (kind == generated_kind::dng)
        return known_dng_key ? *known_dng_key : dng_settings_key(ms, path.c_str());
    if (kind != generated_kind::proxy)
        return UINT64_MAX;
    char* container = find_container(ms, path.c_str());
    if (!container)
        return UINT64_MAX;
    std::string real(container);
    std::free(container);
    return proxy_settings_key(ms, own_settings_now(ms, real));
}

// Looks up `path` (a child of `parent`) and fills the entry the kernel gets
// (and `node`, when given, with its node); 0 or a negated errno. A DNG and a
// proxy movie get a node of their settings generation: after a change their
// name leads to another node, and the old one keeps what it was opened with.
int entry_for(mount_state& ms, uint64_t parent, const std::string& path, struct fuse_entry_param* e,
              const uint64_t* known_dng_key = nullptr, node_info* node_out = nullptr)
{
    std::memset(e, 0, sizeof *e);
    // Taken before the name is looked at: a change after it gives the node
    // a key that an open then finds stale.
    uint64_t settings_key = bound_settings_key(ms, path, known_dng_key);
    struct stat st;
    if (int err = rvffs_wrap_lookup(ms, path.c_str(), &st))
        return err;
    bool bound = settings_key != UINT64_MAX && st.st_ino == 0 && !S_ISDIR(st.st_mode);
    node_info node = node_lookup(*ms.nodes, parent, path, identity_of(st, bound, settings_key),
                                 bound ? settings_key : UINT64_MAX);
    container_answered(ms, node.id, st);
    fill_entry(ms, node.id, node.generation, st, e, bound);
    if (node_out)
        *node_out = std::move(node);
    return 0;
}

// Replies with an entry counted in the node table; a reply the kernel did
// not take (the request was interrupted) gives the lookup back.
void reply_entry(mount_state& ms, fuse_req_t req, const struct fuse_entry_param& e)
{
    if (fuse_reply_entry(req, &e) != 0)
        node_forget(*ms.nodes, e.ino, 1);
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    serve(req, operation_id::lookup, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info dir;
        if (!node_of(ms, parent, &dir))
            return -ESTALE;
        struct fuse_entry_param e;
        node_info looked;
        // "." and ".." of a node the kernel names by its id alone (a file
        // handle of an exporting server): the node itself and its parent.
        bool dot = std::strcmp(name, ".") == 0, dotdot = std::strcmp(name, "..") == 0;
        if (dot || dotdot) {
            uint64_t id = dot || dir.parent == 0 ? dir.id : dir.parent;
            node_info target;
            if (!node_of(ms, id, &target))
                return -ESTALE;
            struct stat st;
            if (int err = rvffs_wrap_getattr(ms, target.path.c_str(), &st))
                return err;
            if (!node_lookup_id(*ms.nodes, id, &target))
                return -ESTALE;
            fill_entry(ms, target.id, target.generation, st, &e);
        } else if (int err = entry_for(ms, dir.id, node_child_path(dir.path, name), &e, nullptr, &looked)) {
            if (err != -ENOENT || ms.negative_timeout <= 0)
                return err;
            // A name that does not exist, kept by the kernel as such.
            std::memset(&e, 0, sizeof e);
            e.entry_timeout = ms.negative_timeout;
            fuse_reply_entry(req, &e);
            return 1;
        }
        reply_entry(ms, req, e);
        // The kernel knows the node now: a frame rendered ahead for it can
        // go into its cache before the player reads it.
        if (looked.settings_generation != UINT64_MAX && has_suffix(looked.path.c_str(), ".dng"))
            read_ahead_looked_up(ms, looked.path, looked.settings_generation);
        return 1;
    });
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    node_forget(*state_of(req).nodes, ino, nlookup);
    fuse_reply_none(req);
}

void ll_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets)
{
    mount_state& ms = state_of(req);
    for (size_t i = 0; i < count; i++)
        node_forget(*ms.nodes, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*)
{
    serve(req, operation_id::getattr, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info node;
        if (!node_of(ms, ino, &node))
            return -ESTALE;
        struct stat st;
        if (int err = rvffs_wrap_getattr(ms, node.path.c_str(), &st))
            return err;
        container_answered(ms, ino, st);
        st.st_ino = ino;
        fuse_reply_attr(req, &st, ms.attr_timeout);
        return 1;
    });
}

// The attribute changes in the order of the calls they stand for: mode,
// owner, size, times; the attributes after them.
void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi)
{
    serve(req, operation_id::chmod, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info node;
        if (!node_of(ms, ino, &node))
            return -ESTALE;
        const char* path = node.path.c_str();
        if (to_set & FUSE_SET_ATTR_MODE) {
            if (int err = rvffs_wrap_chmod(ms, path, attr->st_mode))
                return err;
        }
        if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
            gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
            if (int err = rvffs_wrap_chown(ms, path, uid, gid))
                return err;
        }
        if (to_set & FUSE_SET_ATTR_SIZE) {
            if (int err = rvffs_wrap_truncate(ms, path, attr->st_size, fi))
                return err;
        }
        if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[1].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_nsec = UTIME_OMIT;
            if (to_set & FUSE_SET_ATTR_ATIME_NOW)
                times[0].tv_nsec = UTIME_NOW;
            else if (to_set & FUSE_SET_ATTR_ATIME)
                times[0] = attr->st_atim;
            if (to_set & FUSE_SET_ATTR_MTIME_NOW)
                times[1].tv_nsec = UTIME_NOW;
            else if (to_set & FUSE_SET_ATTR_MTIME)
                times[1] = attr->st_mtim;
            if (int err = rvffs_wrap_utimens(ms, path, times))
                return err;
        }
        struct stat st;
        if (int err = rvffs_wrap_getattr(ms, path, &st))
            return err;
        st.st_ino = ino;
        fuse_reply_attr(req, &st, ms.attr_timeout);
        return 1;
    });
}

void ll_readlink(fuse_req_t req, fuse_ino_t ino)
{
    serve(req, operation_id::readlink, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info node;
        if (!node_of(ms, ino, &node))
            return -ESTALE;
        std::vector<char> target(PATH_MAX + 1);
        if (int err = rvffs_wrap_readlink(ms, node.path.c_str(), target.data(), target.size()))
            return err;
        fuse_reply_readlink(req, target.data());
        return 1;
    });
}

// The node of a name made in `parent` by an operation that succeeded.
void reply_made(mount_state& ms, fuse_req_t req, uint64_t parent, const std::string& path, int* result)
{
    struct fuse_entry_param e;
    if (int err = entry_for(ms, parent, path, &e)) {
        *result = err;
        return;
    }
    reply_entry(ms, req, e);
    *result = 1;
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    serve(req, operation_id::mkdir, nullptr, [&](mount_state& ms, const caller_ids& caller) {
        node_info dir;
        if (!node_of(ms, parent, &dir))
            return -ESTALE;
        std::string path = node_child_path(dir.path, name);
        if (int err = rvffs_wrap_mkdir(ms, path.c_str(), mode, &caller))
            return err;
        int result;
        reply_made(ms, req, dir.id, path, &result);
        return result;
    });
}

template <int (*remove)(mount_state&, const char*)>
void ll_remove(fuse_req_t req, fuse_ino_t parent, const char* name, operation_id id)
{
    serve(req, id, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info dir;
        if (!node_of(ms, parent, &dir))
            return -ESTALE;
        return remove(ms, node_child_path(dir.path, name).c_str());
    });
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    ll_remove<rvffs_wrap_unlink>(req, parent, name, operation_id::unlink);
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    ll_remove<rvffs_wrap_rmdir>(req, parent, name, operation_id::rmdir);
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags)
{
    serve(req, operation_id::rename, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info from_dir, to_dir;
        if (!node_of(ms, parent, &from_dir) || !node_of(ms, newparent, &to_dir))
            return -ESTALE;
        std::string from = node_child_path(from_dir.path, name), to = node_child_path(to_dir.path, newname);
        if (int err = rvffs_wrap_rename(ms, from.c_str(), to.c_str(), flags))
            return err;
        node_rename(*ms.nodes, from, to);
        return 0;
    });
}

// Replies with the open file; a reply the kernel did not take releases it.
void reply_open(mount_state& ms, fuse_req_t req, struct fuse_file_info* fi)
{
    if (ms.direct_io)
        fi->direct_io = 1;
    if (fuse_reply_open(req, fi) != 0)
        (void)rvffs_wrap_release(ms, nullptr, fi);
}

void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    serve(req, operation_id::open, nullptr, [&](mount_state& ms, const caller_ids&) {
        node_info node;
        if (!node_of(ms, ino, &node))
            return -ESTALE;
        if (int err = rvffs_wrap_open(ms, node.path.c_str(), fi, node.settings_generation))
            return err;
        reply_open(ms, req, fi);
        return 1;
    });
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi)
{
    serve(req, operation_id::create, nullptr, [&](mount_state& ms, const caller_ids& caller) {
        node_info dir;
        if (!node_of(ms, parent, &dir))
            return -ESTALE;
        std::string path = node_child_path(dir.path, name);
        if (int err = rvffs_wrap_create(ms, path.c_str(), mode, fi, &caller))
            return err;
        struct fuse_entry_param e;
        if (int err = entry_for(ms, dir.id, path, &e)) {
            (void)rvffs_wrap_release(ms, nullptr, fi);
            return err;
        }
        if (ms.direct_io)
            fi->direct_io = 1;
        if (fuse_reply_create(req, &e, fi) != 0) {
            node_forget(*ms.nodes, e.ino, 1);
            (void)rvffs_wrap_release(ms, nullptr, fi);
        }
        return 1;
    });
}

// A read is answered from the bytes where they lie: the rendering's own
// buffers, or those a descriptor was read into.
void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi)
{
    serve(req, operation_id::read, fi, [&](mount_state& ms, const caller_ids&) {
        read_reply reply;
        if (int err = rvffs_wrap_read(ms, nullptr, size, offset, fi, &reply))
            return err;
        if (reply.count == 0)
            fuse_reply_buf(req, nullptr, 0);
        else
            fuse_reply_iov(req, reply.parts, reply.count);
        read_reply_done(ms, reply);
        return 1;
    });
}

void ll_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    serve(req, operation_id::write, fi, [&](mount_state& ms, const caller_ids&) {
        int n = rvffs_wrap_write(ms, nullptr, buf, size, offset, fi);
        if (n < 0)
            return n;
        fuse_reply_write(req, static_cast<size_t>(n));
        return 1;
    });
}

void ll_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi)
{
    serve(req, operation_id::release, fi, [&](mount_state& ms, const caller_ids&) {
        return rvffs_wrap_release(ms, nullptr, fi);
    });
}

void ll_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi)
{
    serve(req, operation_id::fsync, fi, [&](mount_state& ms, const caller_ids&) {
        // A real file's handle syncs its descriptor; anything else is
        // found by its path.
        node_info node;
        if (!(fi && handle_is_real(fi->fh)) && !node_of(ms, ino, &node))
            return -ESTALE;
        return rvffs_wrap_fsync(ms, node.path.empty() ? nullptr : node.path.c_str(), datasync, fi);
    });
}

// A directory's names, taken once when it is read from its start and handed
// out from there by offset (the kernel reads a long one in several requests).
// For a container's directory also what its entries share: the settings key
// of its frames and, once a frame was looked up, the frames' attributes.
struct dir_listing {
    std::string path;
    std::vector<std::string> names;
    bool container = false;
    std::string container_path;     // its real path
    uint64_t settings_key = UINT64_MAX;
    bool have_dng_attr = false;
    struct stat dng_attr;
    uint32_t dng_run_begin = 0;     // the frames that have dng_attr
    uint32_t dng_run_end = 0;
};

void collect_name(void* buf, const char* name)
{
    static_cast<dir_listing*>(buf)->names.emplace_back(name);
}

void ll_opendir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi)
{
    auto* listing = new (std::nothrow) dir_listing();
    if (!listing) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<uint64_t>(listing);
    if (fuse_reply_open(req, fi) != 0)
        delete listing;
}

// The listing of the directory node `ino`, read afresh when the kernel reads
// it from its start (with what a container's entries share, for a listing
// with entries); 0 or a negated errno.
int listing_at(mount_state& ms, fuse_ino_t ino, off_t offset, bool with_entries, dir_listing* listing)
{
    if (offset != 0)
        return 0;
    node_info node;
    if (!node_of(ms, ino, &node))
        return -ESTALE;
    listing->names.clear();
    listing->path = node.path;
    listing->have_dng_attr = false;
    if (int err = rvffs_wrap_readdir(ms, node.path.c_str(), listing, collect_name))
        return err;
    if (with_entries) {
        listing->container_path.clear();
        listing->settings_key = UINT64_MAX;
        if (char* container = find_container(ms, node_child_path(listing->path, "x.dng").c_str())) {
            listing->container_path = container;
            std::free(container);
            listing->settings_key = effective_settings_key(ms, own_settings_now(ms, listing->container_path));
        }
        listing->container = listing->settings_key != UINT64_MAX;
        struct stat st;
        if (listing->container && rvffs_wrap_getattr(ms, node.path.c_str(), &st) == 0)
            container_answered(ms, node.id, st);
    }
    return 0;
}

// The frame number of a DNG name as a container's listing forms it
// ("<name>_<frame>.dng").
bool listed_frame(const std::string& name, uint32_t* frame)
{
    size_t underscore = name.rfind('_');
    size_t dot = name.size() - 4;
    if (underscore == std::string::npos || dot <= underscore + 1 || dot - underscore - 1 > 10)
        return false;
    uint64_t n = 0;
    for (size_t i = underscore + 1; i < dot; i++) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (n > UINT32_MAX)
        return false;
    *frame = static_cast<uint32_t>(n);
    return true;
}

// The inode number a plain listing gives `name`: its node's id when the
// kernel knows one.
ino_t listed_ino(mount_state& ms, const dir_listing& listing, const std::string& name)
{
    if (name == "." || name == "..")
        return unknown_ino;
    uint64_t known = node_id_of_path(*ms.nodes, node_child_path(listing.path, name.c_str()));
    return known != 0 ? known : unknown_ino;
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    serve(req, operation_id::readdir, nullptr, [&](mount_state& ms, const caller_ids&) {
        auto* listing = reinterpret_cast<dir_listing*>(fi->fh);
        if (!listing)
            return -EBADF;
        if (int err = listing_at(ms, ino, offset, false, listing))
            return err;
        std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
        if (!buf)
            return -ENOMEM;
        size_t used = 0;
        struct stat st;
        std::memset(&st, 0, sizeof st);
        for (size_t i = offset < 0 ? 0 : static_cast<size_t>(offset); i < listing->names.size(); i++) {
            st.st_ino = listed_ino(ms, *listing, listing->names[i]);
            size_t need = fuse_add_direntry(req, buf.get() + used, size - used, listing->names[i].c_str(), &st,
                                            static_cast<off_t>(i + 1));
            if (need > size - used)
                break;
            used += need;
        }
        fuse_reply_buf(req, buf.get(), used);
        return 1;
    });
}

// A listing with entries: the generated files of a container directory come
// with their node, so that the kernel knows every frame's node (a frame
// rendered ahead can then be pushed into its cache before the player opens
// it); each counts as a lookup, which the kernel forgets as such. Every other name is listed as
// a plain listing lists it, without an entry, so that what may change under
// the mount (the source's own files) is asked afresh.
void ll_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    serve(req, operation_id::readdir, nullptr, [&](mount_state& ms, const caller_ids&) {
        auto* listing = reinterpret_cast<dir_listing*>(fi->fh);
        if (!listing)
            return -EBADF;
        if (int err = listing_at(ms, ino, offset, true, listing))
            return err;
        std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
        if (!buf)
            return -ENOMEM;
        size_t used = 0;
        std::vector<uint64_t> counted_ids;
        for (size_t i = offset < 0 ? 0 : static_cast<size_t>(offset); i < listing->names.size(); i++) {
            const std::string& name = listing->names[i];
            generated_kind kind;
            struct fuse_entry_param e;
            bool counted = false;
            bool generated =
                listing->container && name != "." && name != ".." && generated_kind_of(name.c_str(), &kind);
            uint32_t frame = 0;
            bool numbered = generated && kind == generated_kind::dng && listed_frame(name, &frame);
            if (numbered && listing->have_dng_attr && frame >= listing->dng_run_begin &&
                frame < listing->dng_run_end) {
                // The frames of one size run have the attributes of the
                // first of them looked up.
                std::string path = node_child_path(listing->path, name.c_str());
                node_info frame_node = node_lookup(*ms.nodes, ino, path, dng_identity(listing->settings_key),
                                                   listing->settings_key);
                fill_entry(ms, frame_node.id, frame_node.generation, listing->dng_attr, &e, true);
                counted = true;
            } else if (generated && entry_for(ms, ino, node_child_path(listing->path, name.c_str()), &e,
                                              &listing->settings_key) == 0) {
                counted = true;
                dng_attrs run;
                // The run of sizes the lookup found the frame in, when what
                // the cache holds now is still what it found.
                if (numbered && attr_cache_find(ms, listing->container_path.c_str(), &run) &&
                    frame >= run.run_begin && frame < run.run_end && run.st.st_size == e.attr.st_size &&
                    run.st.st_mode == e.attr.st_mode) {
                    listing->dng_attr = e.attr;
                    listing->have_dng_attr = true;
                    listing->dng_run_begin = run.run_begin;
                    listing->dng_run_end = run.run_end;
                }
            } else {
                std::memset(&e, 0, sizeof e);
                e.attr.st_ino = listed_ino(ms, *listing, name);
            }
            size_t need = fuse_add_direntry_plus(req, buf.get() + used, size - used, name.c_str(), &e,
                                                 static_cast<off_t>(i + 1));
            if (need > size - used) {
                if (counted)
                    node_forget(*ms.nodes, e.ino, 1);
                break;
            }
            used += need;
            if (counted)
                counted_ids.push_back(e.ino);
        }
        // A listing the kernel did not take (the request was interrupted)
        // gives back the lookups its entries counted.
        if (fuse_reply_buf(req, buf.get(), used) != 0)
            for (uint64_t id : counted_ids)
                node_forget(*ms.nodes, id, 1);
        return 1;
    });
}

void ll_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi)
{
    delete reinterpret_cast<dir_listing*>(fi->fh);
    fi->fh = 0;
    fuse_reply_err(req, 0);
}

void ll_statfs(fuse_req_t req, fuse_ino_t)
{
    serve(req, operation_id::statfs, nullptr, [&](mount_state& ms, const caller_ids&) {
        struct statvfs st;
        if (int err = rvffs_wrap_statfs(ms, nullptr, &st))
            return err;
        fuse_reply_statfs(req, &st);
        return 1;
    });
}

// What the mount asks of the kernel at its start: file handles that name a
// node by its id and generation (an exporting server keeps them), and the
// request size -o max_read gave, which the kernel insists on hearing back.
void ll_init(void* userdata, struct fuse_conn_info* conn)
{
    auto& ms = *static_cast<mount_state*>(userdata);
    if (conn->capable & FUSE_CAP_EXPORT_SUPPORT)
        conn->want |= FUSE_CAP_EXPORT_SUPPORT;
    if (ms.max_read != 0)
        conn->max_read = ms.max_read;
}

struct fuse_lowlevel_ops make_lowlevel_ops()
{
    struct fuse_lowlevel_ops ops = {};
    ops.init = ll_init;
    ops.lookup = ll_lookup;
    ops.forget = ll_forget;
    ops.forget_multi = ll_forget_multi;
    ops.getattr = ll_getattr;
    ops.setattr = ll_setattr;
    ops.readlink = ll_readlink;
    ops.mkdir = ll_mkdir;
    ops.unlink = ll_unlink;
    ops.rmdir = ll_rmdir;
    ops.rename = ll_rename;
    ops.open = ll_open;
    ops.create = ll_create;
    ops.read = ll_read;
    ops.write = ll_write;
    // No flush: nothing is buffered in the mount, so a close has nothing to
    // write back; the kernel, answered ENOSYS once, sends no more of them
    // (a request less on every close of a frame).
    ops.release = ll_release;
    ops.fsync = ll_fsync;
    ops.opendir = ll_opendir;
    ops.readdir = ll_readdir;
    ops.readdirplus = ll_readdirplus;
    ops.releasedir = ll_releasedir;
    ops.statfs = ll_statfs;
    return ops;
}

}  // namespace

const struct fuse_lowlevel_ops rvffs_lowlevel_ops = make_lowlevel_ops();

void vfs_prepare(mount_state& ms)
{
    if (!ms.nodes)
        ms.nodes = std::make_shared<node_table>();
}

void vfs_attach_session(mount_state& ms, struct fuse_session* se)
{
    if (!ms.nodes)
        return;
    ms.nodes->session = se;
    ms.nodes->names_scheme = ms.settings.name_scheme.load();
}

namespace {

bool store_piece(struct fuse_session* se, uint64_t ino, uint64_t offset, const uint8_t* bytes, uint64_t size)
{
    if (size == 0)
        return true;
    struct fuse_bufvec piece = FUSE_BUFVEC_INIT(static_cast<size_t>(size));
    piece.buf[0].mem = const_cast<uint8_t*>(bytes);
    return fuse_lowlevel_notify_store(se, ino, static_cast<off_t>(offset), &piece, FUSE_BUF_NO_SPLICE) == 0;
}

}  // namespace

bool vfs_store_pages(struct fuse_session* se, mount_state& ms, const std::string& path, uint64_t settings_key,
                     const uint8_t* header, uint64_t header_size, const uint8_t* data, uint64_t data_size)
{
    if (!ms.nodes)
        return false;
    uint64_t ino = node_known(*ms.nodes, path, dng_identity(settings_key));
    if (ino == 0)
        return false;
    if (!store_piece(se, ino, 0, header, header_size))
        return false;
    // The kernel makes a page of its cache for every 4 KiB it takes, which
    // costs more than the copy: a frame goes in in pieces of 1 MiB, on the
    // render workers that are free as well as on this thread.
    constexpr uint64_t piece = uint64_t(1) << 20;
    std::atomic<bool> taken{true};
    run_bands(&ms.workers, static_cast<int64_t>((data_size + piece - 1) / piece), 1, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; k++) {
            uint64_t at = static_cast<uint64_t>(k) * piece;
            if (!store_piece(se, ino, header_size + at, data + at, std::min(piece, data_size - at)))
                taken.store(false);
        }
    });
    return taken.load();
}

namespace {

void drop_stale_nodes(struct fuse_session* se, mount_state& ms, stale_nodes which)
{
    bool at_once = which == stale_nodes::at_once;
    bool renamed = false;
    if (!at_once) {
        // The settings of each recording as they are now, read once for the pass.
        std::unordered_map<std::string, uint64_t> recording_keys;
        kernel_pages_forget_stale(ms.kernel, [&](const std::string& container, const settings_overrides&) {
            auto found = recording_keys.find(container);
            if (found == recording_keys.end())
                found = recording_keys.emplace(container, effective_settings_key(ms, own_settings_now(ms, container)))
                            .first;
            return found->second;
        });
        int32_t scheme = ms.settings.name_scheme.load();
        renamed = scheme != ms.nodes->names_scheme;
        ms.nodes->names_scheme = scheme;
    }
    // The key of now of each kind of settings-bound file, by directory.
    std::unordered_map<std::string, uint64_t> keys_now;
    std::vector<uint64_t> stale;
    for (const node_info& node : nodes_known(*ms.nodes)) {
        std::string name = node_name_of(node.path);
        bool dng = has_suffix(name.c_str(), ".dng");
        bool old = false;
        if (node.settings_generation != UINT64_MAX) {
            std::string slot = node.path.substr(0, node.path.size() - name.size()) + (dng ? "\n.dng" : "\n" + name);
            auto found = keys_now.find(slot);
            if (found == keys_now.end())
                found = keys_now.emplace(slot, bound_settings_key(ms, node.path, nullptr)).first;
            old = found->second != node.settings_generation;
        }
        if (node.parent != 0 && ((at_once && old) || renamed))
            (void)fuse_lowlevel_notify_inval_entry(se, node.parent, name.c_str(), name.size());
        if (old && at_once != dng)
            stale.push_back(node.id);
    }
    for (uint64_t id : stale)
        (void)fuse_lowlevel_notify_inval_inode(se, id, 0, 0);
}

}  // namespace

void vfs_drop_stale(struct fuse_session* se, mount_state& ms, stale_nodes which)
{
    if (!ms.nodes)
        return;
    // Guarded as an operation is: a fault, or no memory for the pass, leaves
    // the rest to the opens, which find stale pages and drop them.
    (void)run_guarded("vfs_drop_stale", 0, [&] {
        try {
            drop_stale_nodes(se, ms, which);
        } catch (const std::bad_alloc&) {
        }
        return 0;
    });
}
