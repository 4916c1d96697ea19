/*
 * Keeps a table of path nodes in numbered slots and two hash indexes over them, one by path plus
 * identity and one by path alone. A lookup revives or creates a node and counts a reference.
 * Forgetting takes references back and queues a node that reaches zero, and trimming the queue
 * later frees slots for reuse. Each function that is given the table from outside takes its lock
 * once and returns copies or ids, so no pointer into the slots outlives the lock. The helpers in
 * the unnamed namespace take no lock and rely on the caller holding it.
 */
#include "vfs/node_table.h"

#include "base/sys_lock.h"

namespace {

fs_node* slot_of(node_table& table, uint64_t id)
{
    // Ids start at 1, so id 3 is slot 2, and 0 means no node. The range check comes before the
    // indexing because ids can come from the kernel and may be of any value.
    if (id == 0 || id > table.nodes.size())
        return nullptr;
    fs_node& node = table.nodes[id - 1];
    return node.used ? &node : nullptr;
}

node_info info_of(uint64_t id, const fs_node& node)
{
    return node_info{id, node.generation, node.parent, node.settings_generation, node.path};
}

// Lets the oldest forgotten nodes go while more are kept than the bound.
void trim_forgotten(node_table& table)
{
    // An id can stand in the queue more than once, when its node was revived and forgotten again,
    // so each entry is checked against the slot's present state before anything is freed.
    while (table.forgotten.size() > table.keep_forgotten) {
        uint64_t id = table.forgotten.front();
        table.forgotten.pop_front();
        fs_node* node = slot_of(table, id);
        if (!node || node->lookups != 0 || id == root_node_id)
            continue;  // named again since, or gone already
        // After a rename two nodes can share a key or a path while the index holds just one of
        // them. The entry is erased only if it points at this id, or the other node would be lost
        // from the index.
        auto found = table.by_key.find(node->key);
        if (found != table.by_key.end() && found->second == id)
            table.by_key.erase(found);
        auto newest = table.newest_by_path.find(node->path);
        if (newest != table.newest_by_path.end() && newest->second == id)
            table.newest_by_path.erase(newest);
        // The generation is left as it is, so that the next user of the slot counts on from it: id
        // 5 freed at generation 1 comes back as id 5 at generation 2.
        node->used = false;
        node->path.clear();
        node->key.clear();
        table.free_ids.push_back(id);
    }
}

}  // namespace

node_table::node_table()
{
    fs_node root;
    root.generation = 1;
    root.lookups = 1;
    root.used = true;
    root.path = "/";
    root.key = "/";
    // The root has to be the first slot pushed, which gives it id 1, the value of root_node_id.
    nodes.push_back(root);
    by_key.emplace("/", root_node_id);
}

node_info node_lookup(node_table& table, uint64_t parent, const std::string& path, const std::string& identity,
                      uint64_t settings_generation)
{
    // A path holds no NUL byte, so the separator keeps path and identity from running into each
    // other.
    std::string key = path;
    key.push_back('\0');
    key += identity;
    sys_lock_guard guard(table.lock);
    if (path == "/") {
        fs_node& root = table.nodes[0];
        root.lookups++;
        return info_of(root_node_id, root);
    }
    auto found = table.by_key.find(key);
    if (found != table.by_key.end()) {
        // The node may have had no references left; counting one here revives it, and its entry
        // still in the queue is skipped by trim_forgotten.
        fs_node& node = table.nodes[found->second - 1];
        node.lookups++;
        node.parent = parent;
        table.newest_by_path[path] = found->second;
        return info_of(found->second, node);
    }
    uint64_t id;
    if (!table.free_ids.empty()) {
        id = table.free_ids.back();
        table.free_ids.pop_back();
    } else {
        table.nodes.emplace_back();
        id = table.nodes.size();
    }
    // Taken only after the slot exists, since growing the vector can move its elements.
    fs_node& node = table.nodes[id - 1];
    node.generation++;
    node.parent = parent;
    node.lookups = 1;
    node.used = true;
    node.settings_generation = settings_generation;
    // Cleared so that a reused slot's first attributes are not compared with those of its former
    // node.
    node.attr_stamp = 0;
    node.path = path;
    node.key = key;
    table.by_key[key] = id;
    table.newest_by_path[path] = id;
    return info_of(id, node);
}

uint64_t node_known(node_table& table, const std::string& path, const std::string& identity)
{
    std::string key = path;
    key.push_back('\0');
    key += identity;
    sys_lock_guard guard(table.lock);
    auto found = table.by_key.find(key);
    if (found == table.by_key.end() || table.nodes[found->second - 1].lookups == 0)
        return 0;
    return found->second;
}

bool node_lookup_id(node_table& table, uint64_t id, node_info* out)
{
    sys_lock_guard guard(table.lock);
    fs_node* node = slot_of(table, id);
    if (!node)
        return false;
    node->lookups++;
    *out = info_of(id, *node);
    return true;
}

bool node_find(node_table& table, uint64_t id, node_info* out)
{
    sys_lock_guard guard(table.lock);
    fs_node* node = slot_of(table, id);
    if (!node)
        return false;
    *out = info_of(id, *node);
    return true;
}

void node_forget(node_table& table, uint64_t id, uint64_t count)
{
    sys_lock_guard guard(table.lock);
    fs_node* node = slot_of(table, id);
    if (!node || id == root_node_id)
        return;
    // Held at 0 when more is given back than was counted; an unsigned subtraction would wrap to a
    // huge count and keep the node for good.
    node->lookups = count < node->lookups ? node->lookups - count : 0;
    if (node->lookups == 0) {
        table.forgotten.push_back(id);
        trim_forgotten(table);
    }
}

void node_rename(node_table& table, const std::string& from, const std::string& to)
{
    sys_lock_guard guard(table.lock);
    for (size_t i = 1; i < table.nodes.size(); i++) {
        fs_node& node = table.nodes[i];
        if (!node.used)
            continue;
        bool at = node.path == from;
        // The slash test keeps siblings out: with "/a" as the old name, "/a/x" matches and "/ab"
        // does not.
        bool below = !at && node.path.size() > from.size() && node.path.compare(0, from.size(), from) == 0 &&
                     node.path[from.size()] == '/';
        if (!at && !below)
            continue;
        uint64_t id = i + 1;
        auto found = table.by_key.find(node.key);
        if (found != table.by_key.end() && found->second == id)
            table.by_key.erase(found);
        auto newest = table.newest_by_path.find(node.path);
        if (newest != table.newest_by_path.end() && newest->second == id)
            table.newest_by_path.erase(newest);
        // Cut out before the path changes, as the old path's length marks where it starts; the
        // piece includes the NUL separator.
        std::string identity = node.key.substr(node.path.size());
        // Renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x".
        node.path = to + node.path.substr(from.size());
        node.key = node.path + identity;
        // A node already named so keeps its entry; this one is found by its id.
        table.by_key.emplace(node.key, id);
        table.newest_by_path[node.path] = id;
    }
}

bool node_note_attrs(node_table& table, uint64_t id, uint64_t stamp)
{
    sys_lock_guard guard(table.lock);
    fs_node* node = slot_of(table, id);
    if (!node)
        return false;
    // A first stamp is no change, because 0 stands for none recorded yet.
    bool changed = node->attr_stamp != 0 && node->attr_stamp != stamp;
    node->attr_stamp = stamp;
    return changed;
}

std::vector<node_info> nodes_known(node_table& table)
{
    std::vector<node_info> found;
    sys_lock_guard guard(table.lock);
    // Starts at slot 1 to leave out the root, whereas nodes_of_path starts at 0 and can return it.
    for (size_t i = 1; i < table.nodes.size(); i++) {
        const fs_node& node = table.nodes[i];
        if (node.used && node.lookups > 0)
            found.push_back(info_of(i + 1, node));
    }
    return found;
}

std::vector<uint64_t> node_children_known(node_table& table, uint64_t parent)
{
    std::vector<uint64_t> found;
    sys_lock_guard guard(table.lock);
    for (size_t i = 1; i < table.nodes.size(); i++) {
        const fs_node& node = table.nodes[i];
        if (node.used && node.parent == parent && node.lookups > 0)
            found.push_back(i + 1);
    }
    return found;
}

std::vector<node_info> nodes_of_path(node_table& table, const std::string& path)
{
    std::vector<node_info> found;
    sys_lock_guard guard(table.lock);
    for (size_t i = 0; i < table.nodes.size(); i++) {
        const fs_node& node = table.nodes[i];
        if (node.used && node.path == path)
            found.push_back(info_of(i + 1, node));
    }
    return found;
}

uint64_t node_id_of_path(node_table& table, const std::string& path)
{
    sys_lock_guard guard(table.lock);
    auto found = table.newest_by_path.find(path);
    return found == table.newest_by_path.end() ? 0 : found->second;
}

size_t node_count(node_table& table)
{
    sys_lock_guard guard(table.lock);
    // Slots are never removed from the vector, so the free ones are subtracted; the root is
    // counted.
    return table.nodes.size() - table.free_ids.size();
}

std::string node_name_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string node_child_path(const std::string& dir, const char* name)
{
    std::string path = dir;
    // Only the root's path ends in a slash: "/" and "x" give "/x", "/d" and "x" give "/d/x".
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path += name;
    return path;
}
