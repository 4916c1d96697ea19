// The node table: one id per name and identity while the kernel names it,
// known for a while after it forgot it, and an id used again only with a
// new generation.
#include "vfs/node_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(NodeTable, OneNodePerNameAndIdentityCountedPerLookup)
{
    node_table table;
    node_info a = node_lookup(table, root_node_id, "/A.RVF", "c");
    node_info again = node_lookup(table, root_node_id, "/A.RVF", "c");
    EXPECT_EQ(a.id, again.id);
    EXPECT_EQ(a.generation, again.generation);
    EXPECT_NE(a.id, root_node_id);
    // The same name naming something else (a file replaced, a DNG of other
    // settings) is another node; the old one stays for who still holds it.
    node_info replaced = node_lookup(table, root_node_id, "/A.RVF", "r1:99");
    EXPECT_NE(replaced.id, a.id);
    node_info child = node_lookup(table, a.id, "/A.RVF/A_000000.dng", "g7");
    node_info other = node_lookup(table, a.id, "/A.RVF/A_000000.dng", "g8");
    EXPECT_NE(child.id, other.id);
    EXPECT_EQ(other.settings_generation, UINT64_MAX);
    EXPECT_EQ(node_lookup(table, a.id, "/A.RVF/A_000001.dng", "g7", 7).settings_generation, 7u);
    node_info found;
    ASSERT_TRUE(node_find(table, child.id, &found));
    EXPECT_EQ(found.path, "/A.RVF/A_000000.dng");
    EXPECT_EQ(found.parent, a.id);
    // The root is the root under any identity.
    EXPECT_EQ(node_lookup(table, 0, "/", "r1:2").id, root_node_id);
}

TEST(NodeTable, ForgottenNodesStayKnownUpToTheBoundAndIdsComeBackWithANewGeneration)
{
    node_table table;
    table.keep_forgotten = 2;
    node_info held = node_lookup(table, root_node_id, "/held", "f");
    node_info a = node_lookup(table, root_node_id, "/a", "f");
    EXPECT_EQ(node_lookup(table, root_node_id, "/a", "f").id, a.id);  // two lookups of /a
    node_forget(table, a.id, 1);
    node_info still;
    ASSERT_TRUE(node_find(table, a.id, &still));  // one lookup left
    node_forget(table, a.id, 1);
    // Forgotten, but a handle naming it still finds it, and "." counts again.
    ASSERT_TRUE(node_lookup_id(table, a.id, &still));
    EXPECT_EQ(still.generation, a.generation);
    node_forget(table, a.id, 1);
    std::set<uint64_t> forgotten = {a.id};
    for (const char* name : {"/b", "/c"}) {
        node_info n = node_lookup(table, root_node_id, name, "f");
        forgotten.insert(n.id);
        node_forget(table, n.id, 1);
    }
    // Three forgotten, two kept: the oldest (/a) went; the held one stays.
    EXPECT_FALSE(node_find(table, a.id, &still));
    ASSERT_TRUE(node_find(table, held.id, &still));
    EXPECT_EQ(still.path, "/held");
    // Its id is given out again, with the next generation, so the kernel
    // never takes the new node for the old one.
    node_info reused = node_lookup(table, root_node_id, "/d", "f");
    EXPECT_EQ(reused.id, a.id);
    EXPECT_GT(reused.generation, a.generation);
    // The name that went is a new node when looked up again.
    node_info back = node_lookup(table, root_node_id, "/a", "f");
    EXPECT_NE(back.id, a.id);
    EXPECT_LE(node_count(table), 1u + 1u + 2u + 2u);  // root, held, two kept, /d, /a
}

TEST(NodeTable, ARenameMovesTheNodeAndEverythingBelowIt)
{
    node_table table;
    node_info dir = node_lookup(table, root_node_id, "/dir", "r1:10");
    node_info file = node_lookup(table, dir.id, "/dir/x", "r1:11");
    node_info beside = node_lookup(table, root_node_id, "/dirt", "r1:12");
    node_rename(table, "/dir", "/moved");
    node_info found;
    ASSERT_TRUE(node_find(table, dir.id, &found));
    EXPECT_EQ(found.path, "/moved");
    ASSERT_TRUE(node_find(table, file.id, &found));
    EXPECT_EQ(found.path, "/moved/x");
    ASSERT_TRUE(node_find(table, beside.id, &found));
    EXPECT_EQ(found.path, "/dirt");
    // Looked up under its new name, it is the same node.
    EXPECT_EQ(node_lookup(table, dir.id, "/moved/x", "r1:11").id, file.id);
    EXPECT_EQ(nodes_of_path(table, "/moved/x").size(), 1u);
    EXPECT_TRUE(nodes_of_path(table, "/dir/x").empty());
}

TEST(NodeTable, AChangeOfAttributesIsToldOnceAndOnlyForTheChildrenTheKernelHolds)
{
    node_table table;
    node_info dir = node_lookup(table, root_node_id, "/A.RVF", "c");
    node_info held = node_lookup(table, dir.id, "/A.RVF/A_000000.dng", "g7", 7);
    node_info gone = node_lookup(table, dir.id, "/A.RVF/A_000001.dng", "g7", 7);
    node_info elsewhere = node_lookup(table, root_node_id, "/B.RVF", "c");
    (void)node_lookup(table, elsewhere.id, "/B.RVF/B_000000.dng", "g7", 7);
    node_forget(table, gone.id, 1);
    // The first answer is no change; the same one again neither.
    EXPECT_FALSE(node_note_attrs(table, dir.id, 42));
    EXPECT_FALSE(node_note_attrs(table, dir.id, 42));
    EXPECT_TRUE(node_note_attrs(table, dir.id, 43));
    EXPECT_FALSE(node_note_attrs(table, dir.id, 43));
    EXPECT_FALSE(node_note_attrs(table, 9999, 1));
    EXPECT_EQ(node_children_known(table, dir.id), std::vector<uint64_t>{held.id});
    // A slot used again starts without a digest.
    table.keep_forgotten = 0;
    node_forget(table, dir.id, 1);
    node_info next = node_lookup(table, root_node_id, "/C.RVF", "c");
    ASSERT_EQ(next.id, dir.id);
    EXPECT_FALSE(node_note_attrs(table, next.id, 44));
    // Every node the kernel holds but the root, with its settings generation.
    std::set<std::string> known;
    for (const node_info& n : nodes_known(table))
        known.insert(n.path + (n.settings_generation == 7 ? " 7" : ""));
    EXPECT_EQ(known, (std::set<std::string>{"/A.RVF/A_000000.dng 7", "/B.RVF", "/B.RVF/B_000000.dng 7", "/C.RVF"}));
}

TEST(NodeTable, PathsOfChildren)
{
    EXPECT_EQ(node_child_path("/", "a"), "/a");
    EXPECT_EQ(node_child_path("/a", "b"), "/a/b");
    EXPECT_EQ(node_name_of("/a/b"), "b");
    EXPECT_EQ(node_name_of("/a"), "a");
}

}  // namespace
