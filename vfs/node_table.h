// The node ids the mount hands the kernel. Every name the kernel has looked
// up (or been given by a listing) is a node: the virtual path it was looked
// up under, its parent's id, and the identity of what it named then (a real
// file's device and inode, or a generated file's settings generation), so
// that the same name reaches the same node while it names the same thing,
// and a new node once it names something else.
//
// The kernel counts its references to a node (lookups) and gives them back
// with forget; a node nobody names any more stays known for a while, so that
// a file handle an exporting server keeps still finds it, and goes once the
// table holds more of them than its bound, oldest first. Its slot may then
// be used again, with the next generation number: the kernel never takes a
// new node for an old one, since it compares both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr uint64_t root_node_id = 1;

struct fs_node {
    uint64_t generation = 0;
    uint64_t parent = 0;        // 0 for the root
    uint64_t lookups = 0;       // the kernel's references
    bool used = false;
    uint64_t settings_generation = UINT64_MAX;  // a DNG's: the rendering key of its settings then
    uint64_t attr_stamp = 0;    // a digest of the attributes last answered for it (0: none yet)
    std::string path;           // the virtual path it was looked up under
    std::string key;            // path and identity, the key of `by_key`
};

struct fuse_session;

struct node_table {
    std::mutex lock;
    struct fuse_session* session = nullptr;            // while mounted: where notices to the kernel go
    int32_t names_scheme = 0;                          // the naming scheme the kernel's names were given under
    std::vector<fs_node> nodes;                        // id - 1 indexes it
    std::vector<uint64_t> free_ids;
    std::unordered_map<std::string, uint64_t> by_key;
    std::unordered_map<std::string, uint64_t> newest_by_path;  // the node last looked up under a path
    std::deque<uint64_t> forgotten;                    // ids whose lookups reached 0, oldest first
    size_t keep_forgotten = 65536;                     // known beyond the kernel's references
    node_table();
};

// What a node is, for the operations on it.
struct node_info {
    uint64_t id = 0;
    uint64_t generation = 0;
    uint64_t parent = 0;
    uint64_t settings_generation = UINT64_MAX;
    std::string path;
};

// The node for `path` naming `identity` below `parent`, counted as one more
// lookup by the kernel; its id (never 0). A DNG's node also keeps the
// settings generation it belongs to, which is part of `identity`.
[[nodiscard]] node_info node_lookup(node_table& table, uint64_t parent, const std::string& path,
                                    const std::string& identity, uint64_t settings_generation = UINT64_MAX);

// Counts one more lookup of a node the kernel named by its id ("." and ".."
// of a handle); false when no such node is known.
[[nodiscard]] bool node_lookup_id(node_table& table, uint64_t id, node_info* out);

// The node of `id`; false when it is not known (a handle from before it went).
[[nodiscard]] bool node_find(node_table& table, uint64_t id, node_info* out);

// The id of the node for `path` naming `identity` while the kernel holds a
// reference to it (the node a push of pages may go to); 0 otherwise.
[[nodiscard]] uint64_t node_known(node_table& table, const std::string& path, const std::string& identity);

// The kernel gives back `count` lookups of `id`.
void node_forget(node_table& table, uint64_t id, uint64_t count);

// A rename of `from` to `to`: the nodes at and below `from` are now named
// under `to`.
void node_rename(node_table& table, const std::string& from, const std::string& to);

// The nodes looked up under `path` (the kernel may hold pages or entries of each).
[[nodiscard]] std::vector<node_info> nodes_of_path(node_table& table, const std::string& path);

// The node last looked up under `path`, 0 when none is known: the inode
// number a listing gives the name, by which the kernel finds a directory's
// name in its parent when it reconnects a file handle.
[[nodiscard]] uint64_t node_id_of_path(node_table& table, const std::string& path);

// Records `stamp` (a digest of the attributes answered now) for `id`; true
// when it had another one before: what the kernel keeps of the node's
// children may then be stale.
[[nodiscard]] bool node_note_attrs(node_table& table, uint64_t id, uint64_t stamp);

// The nodes the kernel holds references to, but the root.
[[nodiscard]] std::vector<node_info> nodes_known(node_table& table);

// The children of `parent` the kernel holds references to.
[[nodiscard]] std::vector<uint64_t> node_children_known(node_table& table, uint64_t parent);

// Nodes known, with or without references (tests, diagnostics).
[[nodiscard]] size_t node_count(node_table& table);

// The last component of a virtual path, and the path of `name` in `dir`.
[[nodiscard]] std::string node_name_of(const std::string& path);
[[nodiscard]] std::string node_child_path(const std::string& dir, const char* name);
