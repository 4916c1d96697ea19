/*
 * Gives mount_device_of a fixed mountinfo text and checks the device number it finds for a path.
 */
#include "vfs/read_ahead_window.h"

#include <gtest/gtest.h>

namespace {

const char* const mountinfo =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "90 22 0:41 / /mnt/rec rw,nosuid,nodev - fuse.rvffs rvffs rw,user_id=0\n"
    "91 22 0:42 / /mnt/my\\040clips rw - fuse.rvffs rvffs rw\n"
    "92 90 0:43 / /mnt/rec rw - fuse.rvffs rvffs rw\n"
    "short line\n";

TEST(ReadAheadWindow, FindsTheNewestMountAtAPath)
{
    // Two entries mount this path; the later one covers the earlier, so the answer is 0:43 and not
    // 0:41.
    EXPECT_EQ(mount_device_of(mountinfo, "/mnt/rec"), "0:43");
    // The text writes the space as the octal escape \040, while the lookup takes the decoded path.
    EXPECT_EQ(mount_device_of(mountinfo, "/mnt/my clips"), "0:42");
    EXPECT_EQ(mount_device_of(mountinfo, "/proc"), "0:21");
    EXPECT_EQ(mount_device_of(mountinfo, "/mnt"), "");
    EXPECT_EQ(mount_device_of(mountinfo, "/mnt/my\\040clips"), "");
}

}  // namespace
