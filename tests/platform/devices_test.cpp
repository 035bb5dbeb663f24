#include "platform/devices.h"

#include <gtest/gtest.h>

namespace solvane::platform {
namespace {

// One space joins vendor and product after trailing padding is trimmed, and an empty half leaves
// no stray space.
TEST(Devices, ModelJoinsVendorAndProductWithOneSpace) {
  EXPECT_EQ(JoinModel("ABC     ", "Two Words      "), "ABC Two Words");
  EXPECT_EQ(JoinModel("", "Samsung SSD 980"), "Samsung SSD 980");
  EXPECT_EQ(JoinModel("ATA     ", ""), "ATA");
}

TEST(Devices, MountTableWithOptionalFieldsAndEscapes) {
  // The \040 escape in a mount point decodes to a space, the optional fields before "-" are
  // skipped, and the line with too few fields is dropped, so two entries remain.
  const auto mounts = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "garbage line\n"
      "40 35 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].majMin, "98:0");
  EXPECT_EQ(mounts[0].mountPoint, "/mnt/with space");
  EXPECT_EQ(mounts[0].fsType, "ext3");
  EXPECT_EQ(mounts[0].source, "/dev/root");
  EXPECT_EQ(mounts[1].fsType, "vfat");
}

}  // namespace
}  // namespace solvane::platform
