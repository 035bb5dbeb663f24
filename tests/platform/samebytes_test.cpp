// Whether a folder can be written without changing a source's bytes: two
// paths to one file are one file, loop devices are followed to their files
// and the stretch of them they show, FUSE mounts to what their process holds
// open, and what cannot be told is told as such. sysfs and /proc are made up
// here; the real loop devices and FUSE mounts are in tests/cli.
#include "platform/samebytes.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/samebytes_test.XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const char* AnswerText(SameBytes answer) {
  switch (answer) {
    case SameBytes::kDifferent: return "different";
    case SameBytes::kSame: return "same";
    case SameBytes::kUndecided: return "undecided";
  }
  return "?";
}

bool SameFile(const ByteHome& a, const ByteHome& b) {
  for (const FileSpan& x : a.files) {
    for (const FileSpan& y : b.files) {
      if (SpansOverlap(x, y)) return true;
    }
  }
  return false;
}

TEST(SameBytes, SpansOverlapByFileAndStretch) {
  const struct {
    FileSpan a;
    FileSpan b;
    bool overlap;
  } cases[] = {
      {{1, 2, 0, 0, ""}, {1, 2, 1 << 20, 4096, ""}, true},   // the whole file holds any stretch
      {{1, 2, 0, 4096, ""}, {1, 2, 4096, 4096, ""}, false},  // back to back
      {{1, 2, 0, 4097, ""}, {1, 2, 4096, 4096, ""}, true},   // one byte shared
      {{1, 2, 0, 0, ""}, {1, 3, 0, 0, ""}, false},           // another inode
      {{1, 2, 0, 0, ""}, {4, 2, 0, 0, ""}, false},           // the same inode number on another device
      {{1, 2, 8192, 0, ""}, {1, 2, 0, 8192, ""}, false},     // to the end, after the other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpansOverlap(c.a, c.b), c.overlap) << c.a.offset << "+" << c.a.length << " " << c.b.offset;
    EXPECT_EQ(SpansOverlap(c.b, c.a), c.overlap);
  }
}

// Hard link, symbolic link, /proc/self/fd and a bind mount all reach the
// same bytes; a copy does not.
TEST(SameBytes, EveryPathToOneFileIsThatFile) {
  TempDir dir;
  const fs::path image = dir.path() / "card.img";
  WriteFile(image, std::string(4096, 'x'));
  fs::create_hard_link(image, dir.path() / "hard.img");
  fs::create_symlink(image, dir.path() / "soft.img");
  fs::copy_file(image, dir.path() / "copy.img");
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ByteHome home = SourceHome(image.string());
  ASSERT_EQ(home.files.size(), 1u);
  EXPECT_FALSE(home.rawBlock);
  std::vector<std::string> paths = {(dir.path() / "hard.img").string(), (dir.path() / "soft.img").string(),
                                    "/proc/self/fd/" + std::to_string(fd)};
  const fs::path bound = dir.path() / "bound.img";
  bool bind = false;
  if (::geteuid() == 0) {
    WriteFile(bound, "");
    bind = ::mount(image.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (bind) paths.push_back(bound.string());
  }
  for (const std::string& p : paths) EXPECT_TRUE(SameFile(SourceHome(p), home)) << p;
  EXPECT_FALSE(SameFile(SourceHome((dir.path() / "copy.img").string()), home));
  if (bind) ::umount(bound.c_str());
  ::close(fd);
  if (::geteuid() == 0 && !bind) GTEST_SKIP() << "a bind mount of a file is not possible here";
}

// A made-up sysfs: three loop devices over one image file (the whole file,
// a stretch at 1 MiB, and one with two partitions), one over another file,
// a mapped device on the second partition, and a disk with a partition.
class FakeLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "disk.img";
    other_ = dir_.path() / "other.img";
    WriteFile(image_, std::string(8192, 'i'));
    WriteFile(other_, std::string(8192, 'o'));
    const fs::path sys = dir_.path() / "sys";
    const fs::path devices = sys / "devices";
    fs::create_directories(sys / "dev" / "block");
    auto device = [&](const fs::path& folder, const std::string& majMin) {
      fs::create_directories(folder);
      WriteFile(folder / "dev", majMin + "\n");
      fs::create_symlink(folder, sys / "dev" / "block" / majMin);
    };
    auto partition = [&](const fs::path& folder, const std::string& majMin, int start, int size) {
      device(folder, majMin);
      WriteFile(folder / "partition", "1\n");
      WriteFile(folder / "start", std::to_string(start) + "\n");
      WriteFile(folder / "size", std::to_string(size) + "\n");
    };
    auto loop = [&](const fs::path& folder, const std::string& majMin, const fs::path& file, long offset,
                    long sizeLimit) {
      device(folder, majMin);
      WriteFile(folder / "loop" / "backing_file", file.string() + "\n");
      WriteFile(folder / "loop" / "offset", std::to_string(offset) + "\n");
      WriteFile(folder / "loop" / "sizelimit", std::to_string(sizeLimit) + "\n");
    };
    const fs::path virt = devices / "virtual" / "block";
    loop(virt / "loop0", "7:0", image_, 0, 0);
    loop(virt / "loop1", "7:1", image_, 1 << 20, 1 << 20);
    loop(virt / "loop2", "7:2", image_, 0, 0);
    partition(virt / "loop2" / "loop2p1", "259:0", 2048, 2048);  // 1 to 2 MiB
    partition(virt / "loop2" / "loop2p2", "259:1", 4096, 2048);  // 2 to 3 MiB
    loop(virt / "loop3", "7:3", other_, 0, 0);
    device(virt / "dm-0", "253:0");
    fs::create_directories(virt / "dm-0" / "slaves");
    fs::create_symlink(virt / "loop2" / "loop2p2", virt / "dm-0" / "slaves" / "loop2p2");
    device(devices / "sdb", "8:16");
    partition(devices / "sdb" / "sdb1", "8:17", 2048, 4096);
    paths_.sysRoot = sys.string();
    paths_.devRoot = (dir_.path() / "no-dev").string();  // the driver is not asked
  }
  TempDir dir_;
  fs::path image_;
  fs::path other_;
  SysPaths paths_;
};

TEST_F(FakeLoops, LoopDevicesAreFollowedToTheirFileAndStretch) {
  const struct {
    const char* target;
    const char* source;
    SameBytes answer;
  } cases[] = {
      {"7:0", "7:1", SameBytes::kSame},         // a second loop device over the image
      {"7:1", "259:0", SameBytes::kSame},       // the same stretch through a partition
      {"7:1", "259:1", SameBytes::kDifferent},  // the next partition begins where it ends
      {"253:0", "259:1", SameBytes::kSame},     // a mapped device on that partition
      {"253:0", "7:0", SameBytes::kSame},       // ... holds part of the whole image
      {"253:0", "7:1", SameBytes::kDifferent}, {"7:3", "7:0", SameBytes::kDifferent},  // another file
      {"8:16", "7:0", SameBytes::kDifferent},                                          // a disk
      {"8:16", "8:17", SameBytes::kSame},                                              // the disk of the partition
  };
  for (const auto& c : cases) {
    const SameBytesVerdict v = CompareHomes(BlockHome(c.target, paths_), BlockHome(c.source, paths_), paths_);
    EXPECT_EQ(v.answer, c.answer) << c.target << " as target, " << c.source << " as source: " << AnswerText(v.answer)
                                  << " (" << v.reason << ")";
  }
  // The image file named as the source, through a link too.
  fs::create_symlink(image_, dir_.path() / "link.img");
  const ByteHome file = SourceHome((dir_.path() / "link.img").string(), paths_);
  EXPECT_FALSE(file.rawBlock);
  const SameBytesVerdict v = CompareHomes(BlockHome("7:1", paths_), file, paths_);
  EXPECT_EQ(v.answer, SameBytes::kSame);
  EXPECT_NE(v.reason.find("disk.img"), std::string::npos) << v.reason;
  EXPECT_EQ(CompareHomes(BlockHome("7:3", paths_), file, paths_).answer, SameBytes::kDifferent);
  EXPECT_TRUE(BlockHome("8:17", paths_).rawBlock);
  EXPECT_FALSE(BlockHome("253:0", paths_).rawBlock);
  EXPECT_EQ(LoopBackingFile("259:0", paths_).value_or(""), image_.string());
}

// File systems without a block device of their own: FUSE mounts by their
// source or by what their process holds open, memory, overlay and network
// file systems.
TEST_F(FakeLoops, MountsWithoutABlockDevice) {
  const fs::path proc = dir_.path() / "proc";
  // A FUSE daemon started as `fusefat -o rw+ disk.img mnt` from another
  // folder, now in "/", holding the image and the fuse device open.
  fs::create_directories(proc / "100" / "fd");
  fs::create_symlink(image_, proc / "100" / "fd" / "3");
  fs::create_symlink("/dev/fuse", proc / "100" / "fd" / "4");
  fs::create_symlink("/", proc / "100" / "cwd");
  WriteFile(proc / "100" / "cmdline", std::string("fusefat\0-o\0rw+\0disk.img\0mnt\0", 28));
  // A process that names the same folder but serves nothing.
  fs::create_directories(proc / "200" / "fd");
  fs::create_symlink(other_, proc / "200" / "fd" / "3");
  WriteFile(proc / "200" / "cmdline", std::string("cat\0/work/mnt\0", 14));
  paths_.procRoot = proc.string();

  const ByteHome image = SourceHome(image_.string(), paths_);
  const ByteHome other = SourceHome(other_.string(), paths_);
  const ByteHome disk = BlockHome("8:17", paths_);
  auto mount = [](const char* point, const char* type, const char* source, const char* options = "rw") {
    MountDesc m;
    m.majMin = "0:99";
    m.mountPoint = point;
    m.fsType = type;
    m.source = source;
    m.superOptions = options;
    return std::vector<MountDesc>{m};
  };
  const std::string imagePath = image_.string();
  const struct {
    const char* what;
    std::vector<MountDesc> mounts;
    const ByteHome& source;
    SameBytes answer;
  } cases[] = {
      {"fusefat found by its process", mount("/work/mnt", "fuse.fusefat", "fusefat"), image, SameBytes::kSame},
      {"... serving another file", mount("/work/mnt", "fuse.fusefat", "fusefat"), other, SameBytes::kDifferent},
      {"ntfs-3g on the file, by its source", mount("/x/ntfs", "fuse", imagePath.c_str()), image, SameBytes::kSame},
      {"a FUSE mount whose process is not seen", mount("/x/gone", "fuse.sshfs", "host:/"), other,
       SameBytes::kUndecided},
      {"tmpfs", mount("/tmp", "tmpfs", "tmpfs"), disk, SameBytes::kDifferent},
      {"an overlay whose layers are not seen, over an image", mount("/", "overlay", "overlay", "upperdir=/no/such"),
       image, SameBytes::kDifferent},
      {"... over a disk", mount("/", "overlay", "overlay", "upperdir=/no/such"), disk, SameBytes::kUndecided},
      {"a network share over a disk", mount("/net", "nfs4", "server:/export"), disk, SameBytes::kUndecided},
  };
  for (const auto& c : cases) {
    const SameBytesVerdict v = CompareHomes(MountHome(c.mounts, paths_), c.source, paths_);
    EXPECT_EQ(v.answer, c.answer) << c.what << ": " << AnswerText(v.answer) << " (" << v.reason << ")";
    if (v.answer != SameBytes::kDifferent) {
      EXPECT_FALSE(v.reason.empty()) << c.what;
    }
  }
  const SameBytesVerdict gone =
      CompareHomes(MountHome(mount("/x/gone", "fuse.sshfs", "host:/"), paths_), other, paths_);
  EXPECT_NE(gone.reason.find("/x/gone"), std::string::npos) << gone.reason;
}

// On this machine: a folder is on its own file system's device.
TEST(SameBytes, AFolderIsOnItsOwnDevice) {
  TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  if (major(st.st_dev) == 0) GTEST_SKIP() << "the temporary folder has no block device of its own";
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                       "/uevent");
  std::string line;
  std::string node;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVNAME=")) node = "/dev/" + line.substr(8);
  }
  struct stat dev {};
  if (node.empty() || ::stat(node.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode) || dev.st_rdev != st.st_dev) {
    GTEST_SKIP() << "no device node for the temporary folder's file system";
  }
  EXPECT_EQ(FolderOnSourceBytes(dir.path().string(), node).answer, SameBytes::kSame) << node;
  WriteFile(dir.path() / "image.img", std::string(512, 'x'));
  EXPECT_EQ(FolderOnSourceBytes(dir.path().string(), (dir.path() / "image.img").string()).answer,
            SameBytes::kDifferent);
}

}  // namespace
}  // namespace solvane::platform
