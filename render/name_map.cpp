/*
 * Gives the containers of a directory distinct display names and remembers which container a
 * virtual directory path stands for. Both results live in ms.names behind one lock: folders caches
 * the names formed for a real directory, containers maps normalised virtual keys to real paths.
 * folder_display_name answers from the cache while the directory and the container look unchanged,
 * and otherwise has name_folder form the whole directory again. name_map_resolve goes the other
 * way, from a shown name to a real path, by the map first and then by listing the directory. The
 * lock is not recursive, so it is released while names are formed or a directory is listed.
 */
#include "render/name_map.h"

#include "container/recording.h"
#include "render/mount_state.h"
#include "base/sys_lock.h"
#include "render/namespace.h"

#include <algorithm>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace {

// Brings different spellings of a path to one key: a run of "/" becomes one, a missing leading "/"
// is added and trailing ones go. "a//b/" becomes "/a/b"; "" and "//" both become "/".
std::string map_key(const char* virtual_path)
{
    std::string key;
    for (const char* p = virtual_path; *p; p++) {
        char c = *p;
        if (c == '/' && !key.empty() && key.back() == '/')
            continue;
        key += c;
    }
    if (key.empty() || key[0] != '/')
        key.insert(key.begin(), '/');
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What tells that a container entry was replaced or rewritten in place: its
// file's identity (a link's target's).
void identify(const std::string& path, const struct stat& link, folder_names::entry* out)
{
    struct stat st;
    // A link whose target cannot be reached is identified by the link itself, so it still has
    // something to compare.
    if (stat(path.c_str(), &st) != 0)
        st = link;
    out->inode = st.st_ino;
    out->mtime = st.st_mtim;
    out->size = st.st_size;
}

// Leaves `display` out, since the freshly stamped side of the comparison has none yet.
bool same_entry(const folder_names::entry& a, const folder_names::entry& b)
{
    return a.inode == b.inode && a.size == b.size && same_time(a.mtime, b.mtime);
}

// A container waiting for its name. The owner comes from lstat, so for a link it is the link's
// owner, while `id` describes the target.
struct named_container {
    std::string file;
    uid_t owner;
    folder_names::entry id;
};

// The display names of every container of the directory, unique in it.
folder_names name_folder(mount_state& ms, const std::string& dir, const struct stat& dir_st,
                         std::string (*plain)(mount_state&, const char*))
{
    folder_names out;
    // These stamps were taken before the directory is read. A change that moves the mtime during
    // the listing therefore makes the next lookup miss and form the names again.
    out.inode = dir_st.st_ino;
    out.mtime = dir_st.st_mtim;
    out.name_scheme = ms.settings.name_scheme.load();
    DIR* d = opendir(dir.c_str());
    // An unreadable directory gives a record without entries, on which folder_display_name returns
    // false.
    if (!d)
        return out;
    std::vector<std::string> names;
    // The names are copied because readdir may reuse its entry on the next call.
    while (struct dirent* entry = readdir(d))
        names.emplace_back(entry->d_name);
    closedir(d);

    std::map<std::string, uid_t> others;                          // names other entries are listed under
    std::map<std::string, std::vector<named_container>> wanted;  // containers by the name they would have
    for (const std::string& name : names) {
        // Entries with these endings neither get a display name nor keep a container from taking
        // one.
        if (name == "." || name == ".." || has_suffix(name.c_str(), ".RVD") || has_suffix(name.c_str(), ".IDX"))
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (is_container_path(name.c_str()) && name.find('.') != std::string::npos) {
            named_container c{name, st.st_uid, {}};
            identify(path, st, &c.id);
            wanted[plain(ms, path.c_str())].push_back(std::move(c));
        } else {
            others.emplace(name, st.st_uid);
        }
    }

    std::unordered_set<std::string> taken;
    for (const auto& [name, owner] : others)
        taken.insert(name);
    // Names wanted by a single container are reserved before any numbering. With base names as
    // display names, A.RVF, A.B.RVF and A-2.RVF show why: A-2 is already taken, so A.B.RVF becomes
    // A-2-2 and A-2.RVF keeps its plain name.
    for (const auto& [name, members] : wanted) {
        if (members.size() == 1 && !others.count(name))
            taken.insert(name);
    }
    // Hands out `name` or the first free one of name-2, name-3 and so on, and marks it taken so
    // that later calls avoid it.
    auto give = [&](const named_container& c, std::string name) {
        if (taken.count(name)) {
            std::string stem = name;
            for (int n = 2; taken.count(name); n++)
                name = stem + "-" + std::to_string(n);
        }
        taken.insert(name);
        folder_names::entry e = c.id;
        e.display = std::move(name);
        out.by_file[c.file] = std::move(e);
    };
    // The map is walked in byte order and the members are sorted, so the result does not depend on
    // the order in which readdir gave the entries.
    for (auto& [name, members] : wanted) {
        if (members.size() == 1 && !others.count(name)) {
            folder_names::entry e = members[0].id;
            e.display = name;
            out.by_file[members[0].file] = std::move(e);
            continue;
        }
        std::sort(members.begin(), members.end(),
                  [](const named_container& a, const named_container& b) {
                      // The plainest file name first: A.RVF before A.B.RVF.
                      return a.file.size() != b.file.size() ? a.file.size() < b.file.size() : a.file < b.file;
                  });
        // An entry in `others` with this name forces the owner form even for a lone container: one
        // of uid 1000 that would be shown as X beside a file X becomes X-u1000.
        bool one_owner = !others.count(name) && std::all_of(members.begin(), members.end(),
                                                             [&first_owner = members[0].owner](const auto& c) {
                                                                 return c.owner == first_owner;
                                                             });
        // Each stem goes to the first recording of it; the others of the
        // same stem are numbered from 2 (by give).
        std::map<std::string, int> used;
        for (const named_container& c : members) {
            std::string stem = one_owner ? name : name + "-u" + std::to_string(c.owner);
            // Counted per stem: two recordings of uid 1000 and one of uid 1001 become NAME-u1000,
            // NAME-u1000-2 and NAME-u1001.
            int n = ++used[stem];
            give(c, n == 1 ? stem : stem + "-" + std::to_string(n));
        }
    }
    return out;
}

}  // namespace

// A cache hit needs the directory's inode and mtime, the scheme and the container's own identity
// to agree. The last is needed because rewriting a file in place leaves the directory's mtime
// alone, yet may change the name formed from its contents.
bool folder_display_name(mount_state& ms, const char* container_path,
                         std::string (*plain)(mount_state&, const char*), std::string* display)
{
    const char* cut = std::strrchr(container_path, '/');
    if (!cut)
        return false;
    std::string dir(container_path, static_cast<size_t>(cut - container_path));
    std::string file(cut + 1);
    // For a container right under the root, such as /X.RVF, the part before the "/" is empty.
    if (dir.empty())
        dir = "/";
    struct stat dir_st, link;
    if (stat(dir.c_str(), &dir_st) != 0 || lstat(container_path, &link) != 0)
        return false;
    folder_names::entry now;
    identify(container_path, link, &now);
    int32_t scheme = ms.settings.name_scheme.load();
    {
        sys_lock_guard guard(ms.names.lock);
        auto folder = ms.names.folders.find(dir);
        if (folder != ms.names.folders.end() && folder->second.inode == dir_st.st_ino &&
            same_time(folder->second.mtime, dir_st.st_mtim) && folder->second.name_scheme == scheme) {
            auto found = folder->second.by_file.find(file);
            if (found != folder->second.by_file.end() && same_entry(found->second, now)) {
                *display = found->second.display;
                return true;
            }
        }
    }
    // Formed afresh without the lock: the resolve names read the recordings.
    folder_names named = name_folder(ms, dir, dir_st, plain);
    auto found = named.by_file.find(file);
    bool listed = found != named.by_file.end();
    if (listed)
        *display = found->second.display;
    sys_lock_guard guard(ms.names.lock);
    // `named` is moved from here, so the display name had to be copied out before. When two
    // threads form the same directory at once, the later record replaces the earlier.
    ms.names.folders.insert_or_assign(dir, std::move(named));
    return listed;
}

char* resolve_display_name(mount_state& ms, const char* container_path, const char* base_name)
{
    recording_ref rec = recording_for_request(ms, container_path);
    frame_headers fh;
    if (!rec || !recording_frame_headers(*rec, 0, &fh))
        return nullptr;
    char buffer[256];
    // Years count from 1900 and months from 0: base X with year 124, month 2 and day 5 gives
    // X_1_2024-03-05_0001_C0000. snprintf cuts the text at 255 bytes.
    std::snprintf(buffer, sizeof buffer, "%s_1_%d-%02d-%02d_%04d_C%04d", base_name,
                  fh.rtci.year + 1900, fh.rtci.month + 1, fh.rtci.day, 1, 0);
    return copy_string(buffer);
}

void name_map_add(name_map& map, const char* container_path, const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(map.lock);
    map.containers.insert_or_assign(std::move(key), container_path);
}

char* name_map_find(name_map& map, const char* virtual_dir_path)
{
    std::string key = map_key(virtual_dir_path);
    sys_lock_guard guard(map.lock);
    auto found = map.containers.find(key);
    // Copied while the lock is still held, as another thread may replace the stored path.
    return found == map.containers.end() ? nullptr : copy_string(found->second.c_str());
}

char* name_map_resolve(mount_state& ms, const char* parent_key, const char* parent_real, const char* component)
{
    std::string key = map_key(parent_key);
    if (key.size() > 1)
        key += '/';
    key += component;
    if (char* found = name_map_find(ms.names, key.c_str()))
        return found;
    DIR* dir = opendir(parent_real);
    if (!dir)
        return nullptr;
    char* match = nullptr;
    while (struct dirent* entry = readdir(dir)) {
        if (!is_container_path(entry->d_name))
            continue;
        char* real = join_path(parent_real, entry->d_name);
        char* display = nullptr;
        if (real && container_display_name(ms, real, &display)) {
            std::string listed = map_key(parent_key);
            if (listed.size() > 1)
                listed += '/';
            listed += display;
            name_map_add(ms.names, real, listed.c_str());
            // The first match is kept, but the loop goes on, so that the other containers of the
            // directory enter the map too and later lookups need no listing.
            if (!match && std::strcmp(display, component) == 0)
                match = copy_string(real);
        }
        std::free(display);
        std::free(real);
    }
    closedir(dir);
    return match;
}
