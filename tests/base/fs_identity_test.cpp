// The thread's file-system identity: switched and put back, nested, and the
// rule for following a symlink with a root identity (a user's link with its
// owner's rights, root's own link as root, step by step).
#include "base/fs_identity.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

namespace {

constexpr uid_t nobody = 65534;

class AsRoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to take other identities";
        chmod(dir.path.c_str(), 0755);
        std::ofstream(dir.file("secret")) << "root only\n";
        chmod(dir.file("secret").c_str(), 0600);
        std::ofstream(dir.file("public")) << "anyone\n";
        chmod(dir.file("public").c_str(), 0644);
    }

    // A symlink at `name` to `target`, owned by `owner`.
    std::string link(const std::string& name, const std::string& target, uid_t owner)
    {
        std::string path = dir.file(name);
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
        return path;
    }

    // What opening `path` for reading with the rule gives: 0 or an errno.
    static int open_result(const std::string& path)
    {
        int fd = fs_open_following(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    }

    scratch_dir dir;
};

TEST_F(AsRoot, ScopeSwitchesTheThreadAndPutsItBack)
{
    fs_identity before = fs_identity_current();
    // A thread that is already running keeps its own identity meanwhile.
    std::promise<void> switched;
    std::promise<bool> other_is_root;
    std::thread other([&] {
        switched.get_future().wait();
        other_is_root.set_value(fs_identity_is_root());
    });
    {
        fs_identity_scope outer(fs_identity{nobody, nobody, {nobody}});
        ASSERT_FALSE(outer.failed);
        EXPECT_EQ(fs_identity_current().uid, nobody);
        EXPECT_FALSE(fs_identity_is_root());
        EXPECT_NE(open(dir.file("secret").c_str(), O_RDONLY), 0) << "root's file read as nobody";
        EXPECT_EQ(errno, EACCES);
        switched.set_value();
        EXPECT_TRUE(other_is_root.get_future().get());
        other.join();
        {
            fs_identity_scope inner(fs_identity{1, 1, {1}});
            ASSERT_FALSE(inner.failed);
            EXPECT_EQ(fs_identity_current().uid, 1u);
        }
        fs_identity back = fs_identity_current();
        EXPECT_EQ(back.uid, nobody);
        EXPECT_EQ(back.groups, std::vector<gid_t>{nobody});
    }
    fs_identity after = fs_identity_current();
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.groups, before.groups);
}

TEST_F(AsRoot, UsersLinkIsFollowedWithItsOwnersRights)
{
    EXPECT_EQ(open_result(link("users_to_secret", dir.file("secret"), nobody)), EACCES);
    EXPECT_EQ(open_result(link("users_to_public", "public", nobody)), 0);
    struct stat st;
    // Status needs no read permission, but the way there counts.
    ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0700), 0);
    std::ofstream(dir.file("closed/inner")) << "x";
    std::string into_closed = link("users_into_closed", dir.file("closed/inner"), nobody);
    EXPECT_NE(fs_stat_following(into_closed.c_str(), &st), 0);
    EXPECT_EQ(errno, EACCES);
    // The thread is root again afterwards.
    EXPECT_TRUE(fs_identity_is_root());
}

TEST_F(AsRoot, RootsOwnLinkIsFollowedAsRootStepByStep)
{
    EXPECT_EQ(open_result(link("roots_to_secret", "secret", 0)), 0);
    struct stat st;
    ASSERT_EQ(fs_stat_following(dir.file("roots_to_secret").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Root's link to a user's link: that one is followed as its owner.
    link("users_hop", "secret", nobody);
    EXPECT_EQ(open_result(link("roots_to_users", dir.file("users_hop"), 0)), EACCES);
    EXPECT_EQ(open_result(link("roots_to_roots", "roots_to_secret", 0)), 0);
    // A loop of root's links ends.
    link("loop_a", "loop_b", 0);
    link("loop_b", "loop_a", 0);
    EXPECT_EQ(open_result(dir.file("loop_a")), ELOOP);
    EXPECT_TRUE(fs_identity_is_root());
}

TEST_F(AsRoot, NotRootFollowsAsItself)
{
    std::string users = link("users_link", "secret", nobody);
    std::string roots = link("roots_link", "secret", 0);
    fs_identity_scope as_nobody(fs_identity{nobody, nobody, {nobody}});
    ASSERT_FALSE(as_nobody.failed);
    EXPECT_EQ(open_result(users), EACCES);
    EXPECT_EQ(open_result(roots), EACCES);
    EXPECT_EQ(open_result(dir.file("public")), 0);
}

TEST(FsIdentity, UsersGroupsComeFromTheGroupDatabase)
{
    fs_identity root = fs_identity_of_user(0, 0);
    EXPECT_EQ(root.uid, 0u);
    EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
    // A user the database does not know has just the group given.
    fs_identity stranger = fs_identity_of_user(4000000001u, 4000000002u);
    EXPECT_EQ(stranger.groups, std::vector<gid_t>{4000000002u});
}

}  // namespace
