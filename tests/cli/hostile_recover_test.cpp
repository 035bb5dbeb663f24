// solvane recover in the places users and attackers lead it: into the
// volume being recovered through a second path to its bytes (a second loop
// device under a FUSE mount, FUSE over the image file itself, links to the
// image), into targets that cannot be written, with a file that claims an
// absurd size, and from an image cut off in the middle of a file. Each case
// asserts the sound result and that the source image's SHA-256 did not
// change.
//
// Loop devices and FUSE need root and /dev/loop-control and /dev/fuse; the
// cases that need them skip with the reason where the machine lacks them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

namespace fs = std::filesystem;

CommandResult Sh(const std::string& command) { return RunCommand({"sh", "-c", command}); }

std::string Quote(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

CommandResult Recover(const std::vector<std::string>& args) {
  std::vector<std::string> all = {SOLVANE_CLI_PATH, "recover"};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(all);
}

// Every path below folder (what a recovery would have added to).
std::set<std::string> Contents(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loop devices and mounts made by a test, undone in reverse order.
class Stage {
 public:
  ~Stage() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (void)Sh(*it);
  }
  // Why loop devices and FUSE cannot be used here ("" when they can).
  static std::string Unavailable(bool fuse) {
    if (!fixtures::IsRoot()) return "loop devices and mounts need root";
    if (!fs::exists("/dev/loop-control")) return "/dev/loop-control is missing: no loop devices here";
    if (fuse && !fs::exists("/dev/fuse")) return "/dev/fuse is missing: no FUSE mounts here";
    return "";
  }
  // A loop device over file ("" when none is free).
  std::string Loop(const fs::path& file) {
    const CommandResult r = Sh("losetup --find --show " + Quote(file));
    std::string dev = r.out;
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    if (r.exitCode != 0 || dev.empty()) return "";
    undo_.push_back("losetup -d " + dev);
    return dev;
  }
  // Runs a FUSE program that mounts at mountPoint and waits for the mount.
  bool Fuse(const std::string& command, const fs::path& mountPoint) {
    fs::create_directories(mountPoint);
    if (Sh(command + " >/dev/null 2>&1 </dev/null").exitCode != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (Sh("mountpoint -q " + Quote(mountPoint)).exitCode == 0) {
        undo_.push_back("umount " + Quote(mountPoint));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Mount(const std::string& command, const fs::path& mountPoint) {
    fs::create_directories(mountPoint);
    if (Sh(command + " 2>/dev/null").exitCode != 0) return false;
    undo_.push_back("umount " + Quote(mountPoint));
    return true;
  }

 private:
  std::vector<std::string> undo_;
};

#define SOLVANE_REQUIRE_MOUNTS(fuse)                  \
  do {                                                \
    const std::string why = Stage::Unavailable(fuse); \
    if (!why.empty()) GTEST_SKIP() << why;            \
  } while (0)

// A copy of a fixture image that the test may attach and mount.
fs::path CopyImage(const std::string& image, const fs::path& to) {
  fs::copy_file(image, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return to;
}

void ExpectRefusedAsSource(const CommandResult& r, const std::string& what) {
  EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("The folder is on the drive being recovered"), std::string::npos) << what << ": " << r.err;
}

// The case: v.img attached twice, its volume mounted through
// exfat-fuse on one loop device; recovering the other loop device into the
// mount would overwrite the deleted files' entries. Every path to the image
// is refused, --force-target or not; another folder is not.
TEST(HostileRecover, ASecondLoopDeviceUnderAFuseMountIsTheSource) {
  SOLVANE_REQUIRE_MOUNTS(true);
  SOLVANE_REQUIRE_TOOL("mount.exfat-fuse");
  SOLVANE_FIXTURE_IMAGE(fixture, "exfat_cases");
  TempDir dir;
  const fs::path image = CopyImage(fixture, dir.path() / "v.img");
  Stage stage;
  const std::string mountedLoop = stage.Loop(image);
  if (mountedLoop.empty()) GTEST_SKIP() << "no free loop device";
  const fs::path mnt = dir.path() / "mnt";
  ASSERT_TRUE(stage.Fuse("mount.exfat-fuse " + mountedLoop + " " + Quote(mnt), mnt));
  const std::string otherLoop = stage.Loop(image);
  if (otherLoop.empty()) GTEST_SKIP() << "no second free loop device";
  fs::create_hard_link(image, dir.path() / "hard.img");
  fs::create_symlink(image, dir.path() / "soft.img");

  const std::string before = Sha256OfFile(image);
  const std::set<std::string> inMount = Contents(mnt);
  const struct {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{otherLoop, "--to", mnt.string()}, "the second loop device"},
      {{otherLoop, "--to", (mnt / "Keep").string(), "--force-target"}, "the same, forced, into a subfolder"},
      {{mountedLoop, "--to", mnt.string()}, "the mounted loop device"},
      {{image.string(), "--to", mnt.string()}, "the image file"},
      {{(dir.path() / "hard.img").string(), "--to", mnt.string()}, "a hard link to it"},
      {{(dir.path() / "soft.img").string(), "--to", mnt.string()}, "a symbolic link to it"},
  };
  for (const auto& c : cases) {
    const CommandResult r = Recover(c.args);
    ExpectRefusedAsSource(r, c.what);
    EXPECT_NE(r.err.find("v.img"), std::string::npos) << c.what << ": the reason names the image: " << r.err;
    EXPECT_EQ(Contents(mnt), inMount) << c.what;
    EXPECT_EQ(Sha256OfFile(image), before) << c.what;
  }
  const fs::path elsewhere = dir.path() / "out";
  fs::create_directories(elsewhere);
  const CommandResult ok = Recover({otherLoop, "--to", elsewhere.string()});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_FALSE(Contents(elsewhere).empty());
  EXPECT_EQ(Sha256OfFile(image), before);
}

// FUSE file systems started on the image file itself: ntfs-3g (its mount
// names the file) and fusefat (only its process tells, by the file it holds
// open). A FUSE mount whose process cannot be found cannot be told: it is
// refused with the reason and the way to override it.
TEST(HostileRecover, FuseOverTheImageFileIsTheSource) {
  SOLVANE_REQUIRE_MOUNTS(true);
  SOLVANE_REQUIRE_TOOL("ntfs-3g");
  SOLVANE_REQUIRE_TOOL("mkntfs");
  SOLVANE_REQUIRE_TOOL("fusefat");
  SOLVANE_REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  Stage stage;
  const fs::path ntfs = dir.path() / "n.img";
  ASSERT_EQ(
      Sh("truncate -s 16M " + Quote(ntfs) + " && mkntfs -F -Q -L HOSTILE " + Quote(ntfs) + " >/dev/null 2>&1").exitCode,
      0);
  const fs::path ntfsMnt = dir.path() / "ntfs mount";
  ASSERT_TRUE(stage.Fuse("cd " + Quote(dir.path()) + " && ntfs-3g n.img 'ntfs mount'", ntfsMnt));
  const std::string ntfsLoop = stage.Loop(ntfs);
  if (ntfsLoop.empty()) GTEST_SKIP() << "no free loop device";

  const fs::path fat = dir.path() / "f.img";
  ASSERT_EQ(Sh("truncate -s 16M " + Quote(fat) + " && mkfs.fat -F 16 " + Quote(fat) + " >/dev/null && echo hello > " +
               Quote(dir.path() / "hello.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(fat) + " " +
               Quote(dir.path() / "hello.txt") + " ::/HELLO.TXT")
                .exitCode,
            0);
  const fs::path fatMnt = dir.path() / "fatmnt";
  ASSERT_TRUE(stage.Fuse("cd " + Quote(dir.path()) + " && fusefat -o rw+ f.img fatmnt", fatMnt));
  fs::create_hard_link(fat, dir.path() / "f-link.img");

  const std::string ntfsBefore = Sha256OfFile(ntfs);
  const std::string fatBefore = Sha256OfFile(fat);
  const std::set<std::string> ntfsContents = Contents(ntfsMnt);
  const std::set<std::string> fatContents = Contents(fatMnt);
  const struct {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{ntfsLoop, "--to", ntfsMnt.string()}, "a loop device over the file ntfs-3g serves"},
      {{ntfs.string(), "--to", ntfsMnt.string()}, "the file ntfs-3g serves"},
      {{fat.string(), "--to", fatMnt.string()}, "the file fusefat serves"},
      {{(dir.path() / "f-link.img").string(), "--to", fatMnt.string(), "--force-target"}, "a hard link to it, forced"},
  };
  for (const auto& c : cases) {
    ExpectRefusedAsSource(Recover(c.args), c.what);
    EXPECT_EQ(Sha256OfFile(ntfs), ntfsBefore) << c.what;
    EXPECT_EQ(Sha256OfFile(fat), fatBefore) << c.what;
    EXPECT_EQ(Contents(ntfsMnt), ntfsContents) << c.what;
    EXPECT_EQ(Contents(fatMnt), fatContents) << c.what;
  }

  // fusefat started through a link to its mount point that is gone since:
  // nothing tells which process serves the mount.
  const fs::path hidden = dir.path() / "hidden";
  fs::create_directories(hidden);
  fs::create_symlink(hidden, dir.path() / "to-hidden");
  const fs::path fat2 = dir.path() / "g.img";
  fs::copy_file(fat, fat2);
  ASSERT_TRUE(stage.Fuse("fusefat -o rw+ " + Quote(fat2) + " " + Quote(dir.path() / "to-hidden"), hidden));
  fs::remove(dir.path() / "to-hidden");
  SOLVANE_FIXTURE_IMAGE(source, "fat_listing");
  const std::string sourceBefore = Sha256OfFile(source);
  const CommandResult undecided = Recover({source, "--to", hidden.string(), "--path", "/README.TXT"});
  EXPECT_EQ(undecided.exitCode, 1) << undecided.err;
  EXPECT_NE(undecided.err.find("cannot be told"), std::string::npos) << undecided.err;
  EXPECT_NE(undecided.err.find("does not show which file or device it serves"), std::string::npos) << undecided.err;
  EXPECT_NE(undecided.err.find("--force-target"), std::string::npos) << undecided.err;
  const CommandResult forced = Recover({source, "--to", hidden.string(), "--path", "/README.TXT", "--force-target"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  bool found = false;
  for (const std::string& p : Contents(hidden)) found = found || p.ends_with("README.TXT");
  EXPECT_TRUE(found);
  EXPECT_EQ(Sha256OfFile(source), sourceBefore);
  EXPECT_EQ(Sha256OfFile(fat), fatBefore);
}

// A target that cannot be written is an error with its reason, not
// "0 files recovered": a read-only mount, a folder the user may not write
// (root writes anywhere, so the program runs as nobody), and a symbolic link
// where the save subfolder belongs (never followed).
TEST(HostileRecover, ATargetThatCannotBeWrittenIsAnError) {
  SOLVANE_FIXTURE_IMAGE(fixture, "fat_listing");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path image = CopyImage(fixture, dir.path() / "card.img");
  const std::string before = Sha256OfFile(image);

  // The symbolic link where "Recovered" belongs.
  const fs::path to = dir.path() / "to";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(to);
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, to / "Recovered");
  const CommandResult link = Recover({image.string(), "--to", to.string()});
  EXPECT_EQ(link.exitCode, 1) << link.out << link.err;
  EXPECT_NE(link.err.find("symbolic link"), std::string::npos) << link.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(Sha256OfFile(image), before);

  if (!fixtures::IsRoot()) GTEST_SKIP() << "read-only mounts and running as nobody need root";
  Stage stage;
  const fs::path plain = dir.path() / "plain";
  const fs::path readOnly = dir.path() / "read-only";
  fs::create_directories(plain);
  if (stage.Mount("mount --bind " + Quote(plain) + " " + Quote(readOnly), readOnly) &&
      Sh("mount -o remount,bind,ro " + Quote(readOnly)).exitCode == 0) {
    const CommandResult r = Recover({image.string(), "--to", readOnly.string()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(plain));
    EXPECT_EQ(Sha256OfFile(image), before);
  } else {
    ADD_FAILURE() << "a read-only bind mount could not be made";
  }

  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  fs::path program = SOLVANE_CLI_PATH;
  if (Sh("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + Quote(program) + " -a -r " + Quote(image))
          .exitCode != 0) {
    GTEST_SKIP() << "user nobody cannot run the program or read the image here";
  }
  const CommandResult r = Sh("HOME=" + Quote(dir.path()) + " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                             Quote(program) + " recover " + Quote(image) + " --to " + Quote(locked));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_EQ(Sha256OfFile(image), before);
}

// BIG.BIN claims 2^62 bytes. It is taken as the volume's size and reported;
// the other file comes back whole. Where there is not room, the refusal
// names the file and the sizes.
TEST(HostileRecover, AnAbsurdSizeIsCappedAtTheVolumeAndNamed) {
  SOLVANE_FIXTURE_IMAGE(image, "absurd_size");
  const std::string before = Sha256OfFile(image);
  TempDir dir;
  const CommandResult r = Recover({image, "--to", dir.path().string()});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("BIG.BIN: it claims 4611686018427387904 bytes"), std::string::npos) << r.err;
  bool normal = false;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    if (e.path().filename() == "NORMAL.TXT") {
      normal = true;
      EXPECT_EQ(Sha256OfFile(e.path()), "4d151ab66647f790b9606392d743204ff5a12e3e82d57b3e84f29841bc161f61");
    }
    if (e.path().filename() == "BIG.BIN") {
      EXPECT_LE(fs::file_size(e.path()), 16u << 20);
    }
  }
  EXPECT_TRUE(normal);
  EXPECT_EQ(Sha256OfFile(image), before);

  if (!fixtures::IsRoot()) GTEST_SKIP() << "a small tmpfs needs root";
  Stage stage;
  const fs::path small = dir.path() / "small";
  if (!stage.Mount("mount -t tmpfs -o size=1m tmpfs " + Quote(small), small)) GTEST_SKIP() << "no tmpfs here";
  const CommandResult refused = Recover({image, "--to", small.string()});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("There is not enough free space"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("BIG.BIN"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("it claims 4611686018427387904 bytes"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(Sha256OfFile(image), before);
}

// The image stops 64 KiB into TAIL.BIN's 256 KiB: the rest is unreadable,
// and each --on-read-error choice applies to it.
TEST(HostileRecover, PastTheEndOfACutImageFollowsTheReadErrorChoice) {
  SOLVANE_FIXTURE_IMAGE(image, "cut_image");
  const std::string before = Sha256OfFile(image);
  const std::string whole = ReadAll(image);
  ASSERT_GT(whole.size(), 65536u);
  const std::string head = whole.substr(whole.size() - 65536);
  const struct {
    const char* choice;
    std::string expected;
  } cases[] = {
      {"empty", ""},
      {"keep", head},
      {"zeros", head + std::string(262144 - 65536, '\0')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const CommandResult r = Recover({image, "--to", dir.path().string(), "--on-read-error", c.choice});
    EXPECT_EQ(r.exitCode, 1) << c.choice << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("past the end of the source"), std::string::npos) << c.choice << ": " << r.err;
    std::size_t found = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file() || e.path().filename() != "TAIL.BIN") continue;
      ++found;
      const std::string got = ReadAll(e.path());
      EXPECT_TRUE(got == c.expected) << c.choice << ": " << got.size() << " bytes";
    }
    EXPECT_EQ(found, 1u) << c.choice;
    EXPECT_EQ(Sha256OfFile(image), before) << c.choice;
  }
}

}  // namespace
}  // namespace solvane::clitest
