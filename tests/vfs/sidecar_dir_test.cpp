// Where locate_real puts the paths of a container directory: sidecar files
// through descriptors that never pass a symlink, generated names nowhere,
// the mirror by its real path; and the mode a new sidecar directory gets.
#include "render/mount_state.h"
#include "tests/support/scratch_dir.h"
#include "vfs/sidecar_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets its own fresh tree and mount_state. locate_real is given paths as the mount shows
// them ("/A.RVF/..."), while dir.file gives the real path used to prepare and check the disk.
class LocateReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ms.settings.rvf_path = dir.path;
        ms.sidecar_umask = 022;
        std::ofstream(dir.file("A.RVF")) << "not a recording, but a file of the name";
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        std::ofstream(dir.file("sub/B.RVF")) << "x";
        ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0777), 0);
    }

    // lstat reports on the entry itself, so a symlink can't pass for the directory it points to.
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    mode_t mode_of(const std::string& path)
    {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    scratch_dir dir;
    mount_state ms;
};

TEST_F(LocateReal, MakesTheSidecarDirectoryWithTheRecordingsGroupWriteBit)
{
    real_place missing;
    // With false a sidecar directory that isn't there gives -ENOENT; with true, as in the loop
    // below, it is made.
    EXPECT_EQ(locate_real(ms, "/A.RVF/notes.xmp", false, &missing), -ENOENT);
    ASSERT_EQ(chmod(dir.file("sub/B.RVF").c_str(), 0664), 0);
    for (const char* path : {"/A.RVF/notes.xmp", "/sub/B.RVF/notes.xmp"}) {
        real_place at;
        ASSERT_EQ(locate_real(ms, path, true, &at), 0) << path;
        EXPECT_TRUE(at.in_sidecar);
        EXPECT_EQ(at.name, "notes.xmp");
        int fd = openat(at.dir, at.name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_EQ(mode_of(dir.file("A.RVD")), 0755u);
    // Umask 022 alone would turn 0775 into 0755, as for A.RVD; the 020 bit in the recording's 0664
    // keeps it at 0775.
    EXPECT_EQ(mode_of(dir.file("sub/B.RVD")), 0775u);
    EXPECT_EQ(access(dir.file("sub/B.RVD/notes.xmp").c_str(), F_OK), 0);
}

TEST_F(LocateReal, NoSymlinkOnTheWayIsFollowed)
{
    // The link's target exists, so following it would succeed; -ELOOP therefore shows a refusal,
    // not a dangling link.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("A.RVD").c_str()), 0);
    real_place planted;
    EXPECT_EQ(locate_real(ms, "/A.RVF/notes.xmp", true, &planted), -ELOOP);
    EXPECT_EQ(open_sidecar_dir(ms, dir.file("A.RVF").c_str()), -ELOOP);

    ASSERT_EQ(mkdir(dir.file("sub/B.RVD").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("sub/B.RVD/edits").c_str()), 0);
    real_place nested;
    EXPECT_EQ(locate_real(ms, "/sub/B.RVF/edits/a.xmp", true, &nested), -ELOOP);
    // The link itself is an entry of the sidecar directory like any other.
    real_place link;
    // Only the directories leading to the last name must not be links; the last name is handed
    // back unresolved.
    ASSERT_EQ(locate_real(ms, "/sub/B.RVF/edits", false, &link), 0);
    EXPECT_TRUE(link.in_sidecar);
    EXPECT_EQ(link.name, "edits");
}

TEST_F(LocateReal, GeneratedNamesAndTheMirror)
{
    for (const char* path : {"/A.RVF/A_000001.dng", "/A.RVF/A.wav", "/A.RVF/x.LOG", "/A.RVF/_PREVIEW.gif"}) {
        real_place at;
        ASSERT_EQ(locate_real(ms, path, true, &at), 0) << path;
        EXPECT_TRUE(at.generated) << path;
    }
    // Even with true, generated names leave no sidecar directory behind.
    EXPECT_EQ(access(dir.file("A.RVD").c_str(), F_OK), -1);
    real_place nested;
    ASSERT_EQ(locate_real(ms, "/A.RVF/sub/x.dng", false, &nested), -ENOENT);
    real_place mirror;
    // The file doesn't exist, yet a mirror path is still placed.
    ASSERT_EQ(locate_real(ms, "/sub/notes.txt", true, &mirror), 0);
    EXPECT_FALSE(mirror.in_sidecar || mirror.generated);
    // With AT_FDCWD, openat and its relatives treat name as an ordinary path, so dir and name work
    // together here too.
    EXPECT_EQ(mirror.dir, AT_FDCWD);
    EXPECT_EQ(mirror.name, dir.file("sub/notes.txt"));
}

}  // namespace
