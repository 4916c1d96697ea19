// The table of open recordings. The lock is held only to find, store and
// drop slots: checking whether a recording is current (a few stat calls) and
// opening one (which may build its index) happen outside it, and recordings
// that leave the table are released after the lock, so that closing their
// files never holds up another thread.
#include "container/recording.h"

#include "base/fs_identity.h"
#include "base/sys_lock.h"
#include "container/chunks.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

recording_table::slot* find_slot(recording_table& table, const file_identity& id)
{
    for (recording_table::slot& s : table.slots)
        if (s.device == id.device && s.inode == id.inode)
            return &s;
    return nullptr;
}

void drop_slots_named(recording_table& table, const std::string& path, std::vector<recording_ref>& dropped)
{
    for (auto it = table.slots.begin(); it != table.slots.end();) {
        if (it->path == path) {
            dropped.push_back(std::move(it->rec));
            it = table.slots.erase(it);
        } else {
            ++it;
        }
    }
}

file_identity identity_of_stat(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// True when the thread's identity may read `path` (root may read anything).
bool may_read(const char* path)
{
    if (fs_identity_is_root())
        return true;
    // With AT_EACCESS the kernel checks the file-system identity, not the
    // real user; where that call is missing, an open tells.
    long r = syscall(SYS_faccessat2, AT_FDCWD, path, R_OK, AT_EACCESS);
    if (r == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    int fd = fs_open_following(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// True when the files beside `main` are the set `rec` holds, the thread's
// identity may read every one of them, and no further chunk has appeared.
bool set_is_current(const recording& rec, const rvf_resolved_main& main)
{
    if (rec.identities.empty() || !(main.identity == rec.identities[0]))
        return false;
    for (size_t i = 1; i <= rec.identities.size(); i++) {
        std::string chunk = rvf_chunk_name(main.path, static_cast<int>(i));
        if (chunk.empty())
            return i == rec.identities.size();
        struct stat st;
        bool present = fs_stat_following(chunk.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (i == rec.identities.size()) {
            // One more chunk than the set holds: a regular file the set would take.
            return !(present && may_read(chunk.c_str()));
        }
        if (!present || !(identity_of_stat(st) == rec.identities[i]) || !may_read(chunk.c_str()))
            return false;
    }
    return true;
}

size_t descriptors_held(const recording_table& table)
{
    size_t n = 0;
    for (const recording_table::slot& s : table.slots)
        n += s.rec->files.size();
    return n;
}

// With the lock held: removes least recently used slots other than `keep`'s
// while the table is beyond its bounds, moving their recordings to `dropped`.
void evict(recording_table& table, const recording* keep, std::vector<recording_ref>& dropped)
{
    while (table.slots.size() > 1 &&
           (table.slots.size() > table.max_recordings || descriptors_held(table) > table.max_descriptors)) {
        auto oldest = table.slots.end();
        for (auto it = table.slots.begin(); it != table.slots.end(); ++it)
            if (it->rec.get() != keep && (oldest == table.slots.end() || it->last_use < oldest->last_use))
                oldest = it;
        if (oldest == table.slots.end())
            return;
        dropped.push_back(std::move(oldest->rec));
        table.slots.erase(oldest);
    }
}

}  // namespace

recording_ref recording_get(recording_table& table, const char* container_path)
{
    const std::string path = container_path;
    // What the name leads to now, opened as the work's identity: a name
    // swapped to another file gets that file's recording, and a caller who
    // may not read it gets none.
    rvf_work_scope work(container_path);
    if (work.failed)
        return nullptr;
    recording_ref seen;
    {
        rvf_resolved_main main = rvf_resolve_main(container_path, work.named);
        if (main.fd >= 0) {
            {
                sys_lock_guard guard(table.lock);
                if (recording_table::slot* s = find_slot(table, main.identity))
                    seen = s->rec;
            }
            if (seen && !seen->index_damaged.load() && set_is_current(*seen, main)) {
                sys_lock_guard guard(table.lock);
                if (recording_table::slot* s = find_slot(table, main.identity); s && s->rec == seen) {
                    s->last_use = ++table.clock;
                    s->path = path;
                }
                recording_save_index(*seen);
                return seen;
            }
        }
    }

    // A recording whose index did not match its blocks gets a new index
    // (rare: straight away); others open through the table's opener.
    recording_ref fresh = seen && seen->index_damaged.load() ? recording_open_rebuilt(container_path)
                          : table.open                       ? table.open(table.open_context, container_path)
                                                             : recording_open(container_path);
    std::vector<recording_ref> dropped;  // released after the lock
    sys_lock_guard guard(table.lock);
    if (!fresh) {
        // The files changed and can no longer be opened: the stale recording goes.
        drop_slots_named(table, path, dropped);
        return nullptr;
    }
    file_identity id = fresh->identities.empty() ? file_identity{} : fresh->identities[0];
    recording_table::slot* s = find_slot(table, id);
    if (s) {
        dropped.push_back(std::move(s->rec));
        s->rec = fresh;
        s->path = path;
        s->last_use = ++table.clock;
    } else {
        table.slots.push_back({path, id.device, id.inode, fresh, ++table.clock});
    }
    evict(table, fresh.get(), dropped);
    return fresh;
}

void recording_table_clear(recording_table& table)
{
    std::vector<recording_table::slot> dropped;
    sys_lock_guard guard(table.lock);
    dropped.swap(table.slots);
}
