// The recovery writer over an in-memory device with a volume of found files
// whose data lies at known sectors, and a device layer that fails chosen
// sectors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "platform/source.h"
#include "recovery/recovery.h"
#include "recovery/savefolder.h"
#include "recovery/targetfiles.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, because the failed stream inserts nothing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/solvane-recovery-XXXXXX";
    // mkdtemp creates a unique directory by editing the XXXXXX in place, which is why the pattern
    // is a writable array.
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each disk byte depends only on its offset, so any slice can be recomputed for comparison without
// storing a copy of it.
u8 PatternByte(u64 offset) { return static_cast<u8>((offset * 2654435761ull) >> 13); }

// A disk in memory behind a registered test path, a carved-kind volume on it
// (each file one extent at its first sector) published in slot 3 of a list.
class RecoveryFixture : public ::testing::Test {
 protected:
  static constexpr u64 kDiskSectors = 65536;  // 32 MiB
  const std::string devicePath = "/test/solvane-recovery-disk";

  // Each open builds a new FaultySource from plan_ as it is at that moment, so a test may change
  // plan_ after SetUp and later opens see it.
  void SetUp() override {
    disk_ = std::make_shared<std::vector<u8>>(kDiskSectors * kSectorBytes);
    for (u64 i = 0; i < disk_->size(); ++i) (*disk_)[i] = PatternByte(i);
    // The opener captures this, so it must be unregistered before the fixture is destroyed.
    platform::RegisterTestSource(devicePath, [this] {
      platform::OpenResult r;
      r.source = std::make_unique<platform::FaultySource>(platform::MakeMemorySource(*disk_), plan_);
      return r;
    });
    device_.DevicePath = devicePath;
    device_.SectorCount = kDiskSectors;
    device_.DevSectors = kDiskSectors;
    device_.DevKind = DeviceKind::kImage;
    // volume_ is copied from the current device and then turned into the carved volume that
    // records are added to.
    SetCurrDevice(device_);
    volume_ = device_;
    PrepareCarvedVolume(volume_);
    mailbox_.Clear();
  }
  // Unregistering keeps a later test from reaching this fixture's disk through the captured
  // pointer.
  void TearDown() override { platform::RegisterTestSource(devicePath, nullptr); }

  // Ids come from AddFileRecord in call order; tests that hard-code 233 and 234 depend on which
  // AddFile calls come first.
  u32 AddFile(u32 parent, std::u16string_view name, u64 lba, u64 size, u16 flags = kFlagInUse) {
    FoundFileInfo rec;
    rec.parentId = parent;
    rec.name = RecordName(name);
    rec.flags = flags;
    rec.size = size;
    rec.dataLba = lba;
    return AddFileRecord(volume_, std::move(rec), true);
  }
  u32 AddFolder(u32 parent, std::u16string_view name) {
    FoundFileInfo rec;
    rec.parentId = parent;
    rec.name = RecordName(name);
    rec.flags = kFlagInUse | kFlagFolder;
    return AddFileRecord(volume_, std::move(rec), true);
  }
  // ResetVolumeList drops any earlier publication, so the list holds only the current volume_;
  // tests add every record before calling this.
  void Publish() {
    list_.ResetVolumeList();
    ASSERT_TRUE(list_.AddVolume(volume_, false));
  }
  // These are the bytes a correct recovery writes for a file whose data starts at sector lba.
  std::string Expected(u64 lba, u64 size) const {
    return std::string(reinterpret_cast<const char*>(disk_->data() + lba * kSectorBytes), size);
  }
  RecoverJobResult Recover(u32 id, const fs::path& folder,
                           ReadErrorChoice readErrorChoice = ReadErrorChoice::kKeepPart) {
    SaveRequest request;
    request.targetFolder = folder.string();
    request.volumeKey = kCarvedSlot;
    request.recordId = id;
    request.readErrorChoice = readErrorChoice;
    // Problems are recorded as "path: reason" so tests can search the reason text.
    return SaveCurrFileThread(request, list_, mailbox_, [this](const std::string& p, const std::string& why) {
      problems_.push_back(p + ": " + why);
    });
  }

  std::shared_ptr<std::vector<u8>> disk_;
  platform::FaultPlan plan_;
  PartInfo device_;
  PartInfo volume_;
  VolumeList list_;
  ScanInfoMailbox mailbox_;
  std::vector<std::string> problems_;
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Names

TEST(TargetNames, HostileNamesBecomeOneSafeComponent) {
  // 300 units of 'x' plus ".jpeg" exceed kMaxNameBytes, forcing a cut.
  const std::u16string longStem(300, u'x');
  const struct {
    std::u16string name;
  } cases[] = {{u"."},
               {u".."},
               {u""},
               {u"a/b"},
               {u"/etc/passwd"},
               {u"../../x"},
               {std::u16string(u"nul\0in", 6)},
               {u"bell\x07.txt"},
               {u"del\x7f"},
               {longStem + u".jpeg"},
               {u"日本語.txt"}};
  // However hostile the input, the result must be one non-empty component with no separator, NUL
  // or control byte, within the byte limit.
  for (const auto& c : cases) {
    const std::string name = SafeTargetName(c.name, true);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name;
    EXPECT_LE(name.size(), kMaxNameBytes);
    for (const char ch : name) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << name;
  }
  EXPECT_EQ(SafeTargetName(u"日本語.txt", true), "日本語.txt");            // left as it is
  EXPECT_EQ(SafeTargetName(u"Données été.txt", true), "Données été.txt");  // tried unchanged first
  // The second argument decides whether ':' is replaced: with true "a:b" becomes "a b", with false
  // it stays.
  EXPECT_EQ(SafeTargetName(u"a:b", true), "a b");
  EXPECT_EQ(SafeTargetName(u"a:b", false), "a:b");
  // The cut removes bytes from the stem and keeps the extension, leaving exactly kMaxNameBytes.
  const std::string cut = SafeTargetName(longStem + u".jpeg", true);
  EXPECT_EQ(cut.size(), kMaxNameBytes);
  EXPECT_TRUE(cut.ends_with(".jpeg"));
  // A cut never splits a character.
  const std::string cjk = ShortenName(
      std::string(100, 'a') + std::string(60, ' ') +
      "字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字字");
  // Each 字 takes three UTF-8 bytes, so a cut inside one would decode to U+FFFD; its absence shows
  // the cut fell on a character boundary.
  EXPECT_LE(cjk.size(), kMaxNameBytes);
  EXPECT_EQ(ToUtf16(cjk).find(u'\uFFFD'), std::u16string::npos);
}

TEST(TargetNames, NumberedNamesAndFixNameChars) {
  // The number goes before the last extension, which is lowercased; only the final dot marks the
  // extension, so "archive.tar.GZ" keeps ".tar" in the stem.
  EXPECT_EQ(NumberedName("photo.JPG", 2), "photo (2).jpg");
  EXPECT_EQ(NumberedName("README", 1), "README (1)");
  EXPECT_EQ(NumberedName("archive.tar.GZ", 3), "archive.tar (3).gz");
  // A 255-byte stem with a four-digit number still fits, so the stem is shortened to make room for
  // " (1023)".
  EXPECT_LE(NumberedName(std::string(255, 'n'), 1023).size(), kMaxNameBytes);

  EXPECT_EQ(FixNameChars(u"ab"), u"ab");  // shorter than 4: alone
  // The 17-unit input loses its trailing backslash, leaving 16: é, '?', '<' and '>' at positions
  // 7, 8, 9 and 11 each become a digit, while 'x' at 10 and the leading "C:\dir\" stay.
  const std::u16string fixed = FixNameChars(u"C:\\dir\\é?<x>.txt\\");
  ASSERT_EQ(fixed.size(), 16u);
  EXPECT_EQ(fixed.substr(0, 7), u"C:\\dir\\");
  for (std::size_t i : {7u, 8u, 9u, 11u}) EXPECT_TRUE(fixed[i] >= u'0' && fixed[i] <= u'9') << i;
  EXPECT_EQ(fixed.substr(12), u".txt");
  EXPECT_EQ(FixNameChars(u"C:\\dir\\é?<x>.txt\\"), fixed);  // derived from the name: the same every time
  // The escape character is dropped or replaced, but the printable "[2Jb" after it survives, and
  // each call gives the same result.
  EXPECT_EQ(SafeTargetName(u"a\x1b[2Jb", false), SafeTargetName(u"a\x1b[2Jb", false));
  EXPECT_NE(SafeTargetName(u"a\x1b[2Jb", false).find("[2Jb"), std::string::npos);
  EXPECT_EQ(FixNameChars(u"/mnt/中文名.txt"), u"/mnt/中文名.txt");  // CJK kept
}

TEST(TargetFiles, ATakenNameGetsTheNextFreeNumber) {
  TempDir dir;
  // Both photo.jpg and photo (1).jpg are taken, so the new file must be number 2 and both old
  // files must stay untouched.
  WriteFile(dir.path() / "photo.jpg", "first");
  WriteFile(dir.path() / "photo (1).jpg", "second");
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const CreatedFile created = CreateTargetFile(dirFd, u"photo.jpg", true);
  ASSERT_GE(created.fd, 0);
  ::close(created.fd);
  EXPECT_EQ(created.name, "photo (2).jpg");
  EXPECT_EQ(ReadFile(dir.path() / "photo.jpg"), "first");
  EXPECT_EQ(ReadFile(dir.path() / "photo (1).jpg"), "second");
  ::close(dirFd);
}

TEST(TargetFiles, PlantedSymlinksAreNeverFollowed) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  const fs::path target = dir.path() / "target";
  fs::create_directories(outside);
  fs::create_directories(target);
  WriteFile(outside / "victim.txt", "keep me");
  // Three traps: a link to an existing file outside, a link to a folder outside, and a dangling
  // link; writing through any of them would leave the target folder.
  fs::create_symlink(outside / "victim.txt", target / "evil.txt");
  fs::create_symlink(outside, target / "Photos");
  fs::create_symlink(outside / "nothing-yet", target / "dangling.txt");

  const int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
  // Each name is taken by a link, so the file is created under another name and the bytes never
  // reach victim.txt or create nothing-yet.
  for (const char16_t* name : {u"evil.txt", u"dangling.txt"}) {
    const CreatedFile created = CreateTargetFile(dirFd, name, true);
    ASSERT_GE(created.fd, 0);
    EXPECT_EQ(::write(created.fd, "new", 3), 3);
    ::close(created.fd);
    EXPECT_NE(created.name, ToUtf8(name));
  }
  // A link named Photos counts as a taken name, so a real folder "Photos (1)" is made instead of
  // entering outside.
  const OpenedFolder folder = EnsureFolder(dirFd, u"Photos", true);
  ASSERT_GE(folder.fd, 0);
  EXPECT_EQ(folder.name, "Photos (1)");
  const CreatedFile inner = CreateTargetFile(folder.fd, u"victim.txt", true);
  ASSERT_GE(inner.fd, 0);
  ::close(inner.fd);
  ::close(folder.fd);
  ::close(dirFd);

  EXPECT_EQ(ReadFile(outside / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "nothing-yet"));
  // outside still holds only victim.txt, so nothing was created through the folder link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "Photos (1)")));
}

TEST(TargetFiles, AFullFileSystemIsReported) {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "/dev/full is missing";
  const u8 bytes[16] = {};
  // /dev/full fails every write with ENOSPC, and WriteAllBytes returns that errno value.
  EXPECT_EQ(WriteAllBytes(fd, bytes, sizeof bytes), ENOSPC);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// The job

TEST_F(RecoveryFixture, FilesComeOutByteIdenticalWithTheirTimes) {
  const u32 folder = AddFolder(kRootId, u"DCIM");
  const u32 big = AddFile(folder, u"big.bin", 1000, 9 * 1024 * 1024 + 123);  // three chunks
  AddFile(folder, u"small.txt", 30000, 700);
  // A zero-length file is still created and counted, giving three recovered files, while
  // bytesRecovered sums only the two with data.
  AddFile(kRootId, u"empty.txt", 0, 0);
  {
    // The record is edited in volume_ before Publish, so the published copy carries these times.
    FoundFileInfo* rec = GetFileRecordRaw(volume_, big, false);
    rec->createTime = MakePackedTime(2021, 5, 6, 7, 8, 9);
    rec->modifyTime = MakePackedTime(2022, 1, 2, 3, 4, 6);
  }
  Publish();
  // Recovering the root writes a top folder named after the root record, and the tree is rebuilt
  // below it.
  const RecoverJobResult r = Recover(kRootId, dir_.path());
  EXPECT_TRUE(problems_.empty()) << problems_.front();
  EXPECT_EQ(r.filesRecovered, 3u);
  EXPECT_EQ(r.filesFailed, 0u);
  EXPECT_EQ(r.bytesRecovered, 9u * 1024 * 1024 + 123 + 700);

  const FoundFileInfo* root = list_.GetFileRecord(kCarvedSlot, kRootId, false);
  const fs::path top = dir_.path() / ToUtf8(root->name.view());
  struct stat st {};
  ASSERT_EQ(::stat((top / "DCIM" / "big.bin").c_str(), &st), 0);
  // The modify time, read as local time, becomes the file's mtime, and atime is set to the same
  // second.
  EXPECT_EQ(st.st_mtim.tv_sec, *PackedTimeToUnix(MakePackedTime(2022, 1, 2, 3, 4, 6), TimeBase::kLocal));
  EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(ReadFile(top / "DCIM" / "big.bin"), Expected(1000, 9 * 1024 * 1024 + 123));
  EXPECT_EQ(ReadFile(top / "DCIM" / "small.txt"), Expected(30000, 700));
  EXPECT_TRUE(fs::exists(top / "empty.txt"));
  EXPECT_EQ(fs::file_size(top / "empty.txt"), 0u);

  // The run totals and the last snapshot.
  EXPECT_EQ(GetRunTotals().jobFiles.load(), 3u);
  ScanInfo info;
  // The snapshot is checked only if one was posted, so a job that posts none still passes.
  if (mailbox_.Take(info)) {
    EXPECT_EQ(info.Phase(), kPhaseRecover);
    const RecoverProgress p = ReadRecoverSnapshot(info);
    EXPECT_EQ(p.totalFiles, 3u);
  }
  // A second run beside the first never replaces anything: new names.
  Recover(kRootId, dir_.path());
  EXPECT_TRUE(fs::exists(top / "DCIM" / "big (1).bin"));
  EXPECT_EQ(ReadFile(top / "DCIM" / "big (1).bin"), Expected(1000, 9 * 1024 * 1024 + 123));
}

TEST_F(RecoveryFixture, ReadErrorChoices) {
  // A file of three chunks; one bad sector in the middle of the second.
  constexpr u64 kLba = 2048;
  constexpr u64 kSize = 10 * 1024 * 1024;
  // With 512-byte sectors (65536 sectors make 32 MiB), sector 8192 of the file starts at 4 MiB, so
  // 100 sectors further lies inside the second 4 MiB chunk.
  constexpr u64 kBadLba = kLba + 8192 + 100;
  // The range is inclusive and covers exactly that one sector.
  plan_.badBytes = {{kBadLba * kSectorBytes, kBadLba * kSectorBytes + kSectorBytes - 1}};
  AddFile(kRootId, u"movie.mp4", kLba, kSize);
  Publish();
  const u32 id = 233;  // the first free id of the carved volume
  ASSERT_NE(list_.GetFileRecord(kCarvedSlot, id, false), nullptr);

  const struct {
    ReadErrorChoice choice;
    const char* folder;
  } cases[] = {{ReadErrorChoice::kEmptyFile, "empty"},
               {ReadErrorChoice::kKeepPart, "keep"},
               {ReadErrorChoice::kReadAll, "zeros"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir_.path() / c.folder;
    fs::create_directories(folder);
    // Counters are reset per case, so the failure count and the summary reflect only this run.
    ResetRecoverCounters();
    const RecoverJobResult r = Recover(id, folder, c.choice);
    const std::string got = ReadFile(folder / "movie.mp4");
    EXPECT_GT(GetReadState().OtherFails.load(), 0u);
    // The summary's readFailures must equal the OtherFails count of the same run.
    EXPECT_EQ(BuildRecoverSummary(false).readFailures, GetReadState().OtherFails.load());
    switch (c.choice) {
      case ReadErrorChoice::kEmptyFile:
        EXPECT_EQ(r.filesFailed, 1u);
        EXPECT_EQ(got.size(), 0u);
        break;
      case ReadErrorChoice::kKeepPart:
        EXPECT_EQ(r.filesFailed, 1u);
        EXPECT_EQ(got, Expected(kLba, 4 * 1024 * 1024));  // the chunk before the bad one
        break;
      case ReadErrorChoice::kReadAll: {
        EXPECT_EQ(r.filesRecovered, 1u);
        EXPECT_EQ(r.filesWithZeros, 1u);
        std::string want = Expected(kLba, kSize);
        // Read-all keeps the full size and zeroes only the bad sector, at offset (kBadLba - kLba)
        // * kSectorBytes = 8292 * 512.
        std::fill_n(want.begin() + static_cast<long>((kBadLba - kLba) * kSectorBytes), kSectorBytes, '\0');
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "only the unreadable sector may be zero";
        break;
      }
    }
  }
}

// A file whose data runs past the end of the source (an image cut off):
// the sectors past the end are unreadable, and the choice applies to them.
TEST_F(RecoveryFixture, PastTheEndOfTheSourceFollowsTheReadErrorChoice) {
  // The file starts 8 sectors before the end but claims 64, so 8 sectors are readable and 56 lie
  // past the end.
  constexpr u64 kLba = kDiskSectors - 8;
  constexpr u64 kSize = 64 * kSectorBytes;
  const u32 id = AddFile(kRootId, u"cut.bin", kLba, kSize);
  Publish();
  const struct {
    ReadErrorChoice choice;
    const char* folder;
    std::string want;
  } cases[] = {
      {ReadErrorChoice::kEmptyFile, "empty", ""},
      {ReadErrorChoice::kKeepPart, "keep", Expected(kLba, 8 * kSectorBytes)},
      {ReadErrorChoice::kReadAll, "zeros", Expected(kLba, 8 * kSectorBytes) + std::string(56 * kSectorBytes, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir_.path() / c.folder;
    fs::create_directories(folder);
    // problems_ is cleared per case so the size check counts only this run's reports.
    problems_.clear();
    const RecoverJobResult r = Recover(id, folder, c.choice);
    EXPECT_TRUE(ReadFile(folder / "cut.bin") == c.want) << ReadFile(folder / "cut.bin").size() << " bytes";
    // Whichever choice applies, the single file counts once, as recovered or failed, and exactly
    // one problem names the end of the source.
    EXPECT_EQ(r.filesRecovered + r.filesFailed, 1u);
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("past the end of the source"), std::string::npos) << problems_[0];
  }
}

// A device that cannot be opened fails every file of the job: nothing
// recovered is not a success.
TEST_F(RecoveryFixture, ADeviceThatCannotBeOpenedFailsTheJob) {
  const u32 id = AddFile(kRootId, u"photo.jpg", 2048, 4096);
  AddFile(kRootId, u"note.txt", 4096, 100);
  Publish();
  // Replacing the opener makes every open fail with ENODEV, while the published records stay
  // unchanged.
  platform::RegisterTestSource(devicePath, [] {
    platform::OpenResult r;
    r.error = ENODEV;
    return r;
  });
  const RecoverJobResult one = Recover(id, dir_.path());
  EXPECT_EQ(one.filesRecovered, 0u);
  EXPECT_EQ(one.filesFailed, 1u);
  ASSERT_FALSE(problems_.empty());
  EXPECT_NE(problems_.back().find("the device cannot be opened"), std::string::npos) << problems_.back();
  // Recovering the root reaches both files and fails each, since neither can be read.
  EXPECT_EQ(Recover(kRootId, dir_.path()).filesFailed, 2u);
}

TEST_F(RecoveryFixture, HostileNamesStayInsideTheTarget) {
  const u32 dots = AddFolder(kRootId, u"..");
  // Separators and dot components in record names must collapse into one component, so nothing
  // lands above target.
  AddFile(dots, u"../../escaped.txt", 100, 10);
  AddFile(dots, u"/etc/passwd", 101, 10);
  const u32 dot = AddFolder(kRootId, u".");
  AddFile(dot, u"..", 102, 10);
  AddFile(kRootId, u"ctl\x01\x1b[31mred\x7f", 103, 10);
  AddFile(kRootId, std::u16string(u"nul\0byte", 8), 104, 10);
  AddFile(kRootId, std::u16string(400, u'L') + u".txt", 105, 10);
  Publish();

  const fs::path target = dir_.path() / "target";
  fs::create_directories(target);
  const RecoverJobResult r = Recover(kRootId, target);
  EXPECT_EQ(r.filesRecovered, 6u);
  EXPECT_EQ(r.filesFailed, 0u);
  // Only the target exists in the sandbox, and everything in it is a plain
  // file or folder below it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  u32 files = 0;
  // Every entry below target is checked: no dot names, no control bytes, no links, and each file
  // holds its 10 declared bytes.
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
    for (const char ch : name) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << name;
    EXPECT_FALSE(entry.is_symlink());
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(fs::file_size(entry.path()), 10u);
    }
  }
  EXPECT_EQ(files, 6u);
}

TEST_F(RecoveryFixture, AFullTargetCountsTheFileAsFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mnt = dir_.path() / "small";
  fs::create_directories(mnt);
  // A 1 MiB tmpfs fits the 100 KiB file but not the 3 MiB one, so a write fails with ENOSPC
  // partway through.
  if (std::system(("mount -t tmpfs -o size=1m solvane-test " + mnt.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  AddFile(kRootId, u"fits.bin", 100, 100 * 1024);
  AddFile(kRootId, u"toobig.bin", 4000, 3 * 1024 * 1024);
  Publish();
  const RecoverJobResult r = Recover(kRootId, mnt);
  const FoundFileInfo* root = list_.GetFileRecord(kCarvedSlot, kRootId, false);
  const fs::path top = mnt / ToUtf8(root->name.view());
  const bool fits = ReadFile(top / "fits.bin") == Expected(100, 100 * 1024);
  const auto bigSize = fs::exists(top / "toobig.bin") ? fs::file_size(top / "toobig.bin") : 0;
  (void)std::system(("umount " + mnt.string()).c_str());
  EXPECT_EQ(r.filesRecovered, 1u);
  EXPECT_EQ(r.filesFailed, 1u);
  EXPECT_EQ(r.bytesRecovered, 100u * 1024);
  EXPECT_TRUE(fits);
  EXPECT_EQ(bigSize, 0u);  // emptied, never left looking complete
  ASSERT_FALSE(problems_.empty());
  EXPECT_NE(problems_.back().find("No space left"), std::string::npos) << problems_.back();
}

TEST_F(RecoveryFixture, StopAndLostDevice) {
  AddFile(kRootId, u"a.bin", 100, 5 * 1024 * 1024);
  AddFile(kRootId, u"b.bin", 20000, 1000);
  Publish();
  SaveRequest request;
  request.targetFolder = dir_.path().string();
  request.volumeKey = kCarvedSlot;
  request.recordId = kRootId;
  // A request already in kScanStopped stops the job before any file is written.
  request.state = kScanStopped;
  const RecoverJobResult stopped = SaveCurrFileThread(request, list_, mailbox_);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.filesRecovered, 0u);
  EXPECT_EQ(request.state.load(), kScanStopped);  // not marked finished

  // The device goes away after a few reads; without a front end the
  // reconnect prompt answers Cancel and the job ends.
  plan_.goneAfterReads = 1;
  const fs::path second = dir_.path() / "second";
  fs::create_directories(second);
  // With goneAfterReads of 1, the second read finds the device gone, and the job ends with
  // deviceLost set.
  const RecoverJobResult lost = Recover(kRootId, second);
  EXPECT_TRUE(lost.deviceLost);
  EXPECT_EQ(lost.filesRecovered, 0u);
}

TEST_F(RecoveryFixture, ZeroLengthAndMemoryOnlyData) {
  // Record 233 is set to size 0 below, so it has no extent; record 234 keeps its size of 1000 with
  // data held only in memory.
  AddFile(kRootId, u"nowhere.bin", 0, 1000);  // a carved record without data
  FoundFileInfo* rec = GetFileRecordRaw(volume_, 233, false);
  ASSERT_NE(rec, nullptr);
  rec->size = 0;  // a zero-length carved file has no extent but is recovered
  AddFile(kRootId, u"gone.bin", 0, 1000);
  GetFileRecordRaw(volume_, 234, false)->dataLba = kUnknownSize + 5;  // data only in memory: zeros
  Publish();
  const RecoverJobResult r = Recover(kRootId, dir_.path());
  EXPECT_EQ(r.filesRecovered, 2u);
  const FoundFileInfo* root = list_.GetFileRecord(kCarvedSlot, kRootId, false);
  // The memory-only data comes out as 1000 zero bytes.
  EXPECT_EQ(ReadFile(dir_.path() / ToUtf8(root->name.view()) / "gone.bin"), std::string(1000, '\0'));
}

// A front end that answers the save dialog with a folder and runs the job
// on the calling thread.
class FakeFrontEnd : public RecoveryFrontEnd {
 public:
  std::string folder;
  // When set, AskSaveFolder returns false as if the dialog were dismissed.
  bool cancel = false;
  // When set, the request is marked stopped before work runs.
  bool stopFirst = false;
  std::vector<std::u16string> messages;
  std::vector<RecoverSummary> summaries;
  u32 askedFiles = 0;

  void ShowMessage(const std::u16string& text) override { messages.push_back(text); }
  bool AskSaveFolder(u32 fileCount, u64, SaveDialogResult& out) override {
    askedFiles = fileCount;
    out.folder = folder;
    return !cancel;
  }
  // work runs synchronously, so the job and its summary are finished when RecoverChecked or
  // RecoverItem returns.
  void RunWithProgress(SaveRequest& request, const std::function<void()>& work) override {
    if (stopFirst) request.state = kScanStopped;
    work();
  }
  void ShowSummary(const RecoverSummary& summary) override { summaries.push_back(summary); }
};

TEST_F(RecoveryFixture, OperationsCheckedItemAndStop) {
  const u32 folder = AddFolder(kRootId, u"Photos");
  const u32 one = AddFile(folder, u"one.jpg", 500, 1000);
  AddFile(folder, u"two.jpg", 600, 2000);
  // A child list that leads back to an ancestor is not followed twice.
  ASSERT_TRUE(AddChildId(*GetFileRecordRaw(volume_, folder, false), folder));
  Publish();

  FakeFrontEnd ui;
  ui.folder = dir_.path().string();
  // With nothing checked, one message is shown and false is returned.
  EXPECT_FALSE(RecoverChecked(ui, list_, 0, 0));  // nothing checked
  ASSERT_EQ(ui.messages.size(), 1u);

  list_.ToggleCheck(nullptr, kCarvedSlot, one);
  EXPECT_TRUE(RecoverChecked(ui, list_, 1, 1000));
  ASSERT_EQ(ui.summaries.size(), 1u);
  EXPECT_EQ(ui.summaries[0].filesRecovered, 1u);
  EXPECT_EQ(ui.summaries[0].bytesRecovered, 1000u);
  const FoundFileInfo* root = list_.GetFileRecord(kCarvedSlot, kRootId, false);
  EXPECT_EQ(ReadFile(dir_.path() / ToUtf8(root->name.view()) / "Photos" / "one.jpg"), Expected(500, 1000));
  EXPECT_FALSE(fs::exists(dir_.path() / ToUtf8(root->name.view()) / "Photos" / "two.jpg"));

  const fs::path item = dir_.path() / "item";
  fs::create_directories(item);
  ui.folder = item.string();
  // RecoverItem writes the folder directly under item, without the root folder above it, and
  // passes its file count of 2 to the dialog.
  EXPECT_TRUE(RecoverItem(ui, list_, kCarvedSlot, folder));
  EXPECT_EQ(ui.askedFiles, 2u);
  EXPECT_EQ(ui.summaries.back().filesRecovered, 2u);
  EXPECT_EQ(ReadFile(item / "Photos" / "two.jpg"), Expected(600, 2000));

  ui.stopFirst = true;
  ui.messages.clear();
  // Stopping before work makes RecoverItem return false and show one message.
  EXPECT_FALSE(RecoverItem(ui, list_, kCarvedSlot, folder));
  ASSERT_EQ(ui.messages.size(), 1u);  // "RecoverTerminat"
  ui.stopFirst = false;
  ui.cancel = true;
  EXPECT_FALSE(RecoverItem(ui, list_, kCarvedSlot, folder));
}

// ---------------------------------------------------------------------------
// The save folder

TEST(SaveFolder, RefusalsInOrder) {
  TempDir dir;
  PartInfo image;
  image.DevicePath = "/nonexistent/image.img";
  // An empty path, then a missing or non-folder path, then too little space are each refused; a
  // request equal to the reported free bytes counts as too small.
  EXPECT_EQ(CheckSaveFolder("", 0, image), SaveFolderVerdict::kNeedSaveDir);
  EXPECT_EQ(CheckSaveFolder((dir.path() / "missing").string(), 0, image), SaveFolderVerdict::kSaveDirErr);
  WriteFile(dir.path() / "file", "x");
  EXPECT_EQ(CheckSaveFolder((dir.path() / "file").string(), 0, image), SaveFolderVerdict::kSaveDirErr);
  EXPECT_EQ(CheckSaveFolder(dir.path().string(), 1000, image), SaveFolderVerdict::kOk);
  const auto space = platform::FileSystemSpace(dir.path().string());
  ASSERT_TRUE(space);
  EXPECT_EQ(CheckSaveFolder(dir.path().string(), space->freeBytes, image), SaveFolderVerdict::kSavePartSmall);
  EXPECT_STREQ(SaveFolderTextKey(SaveFolderVerdict::kSavePartSmall), "SavePartSmall");
  EXPECT_STREQ(SaveFolderTextKey(SaveFolderVerdict::kSaveDirInRecoverPart), "SaveDirInRecoverPart");
}

// A made-up sysfs: sdb with sdb1 and sdb2, sdc, and dm-0 built on sdb2.
class FakeSys : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sys = dir_.path() / "sys";
    const fs::path devices = sys / "devices";
    // Each fake device gets a dev file holding "major:minor", a partition marker when asked, and a
    // link under sys/dev/block named by that number.
    auto device = [&](const fs::path& folder, const std::string& majMin, bool partition) {
      fs::create_directories(folder);
      WriteFile(folder / "dev", majMin + "\n");
      if (partition) WriteFile(folder / "partition", "1\n");
      fs::create_directories(sys / "dev" / "block");
      fs::create_symlink(folder, sys / "dev" / "block" / majMin);
    };
    device(devices / "sdb", "8:16", false);
    device(devices / "sdb" / "sdb1", "8:17", true);
    device(devices / "sdb" / "sdb2", "8:18", true);
    device(devices / "sdc", "8:32", false);
    device(devices / "dm-0", "253:0", false);
    fs::create_directories(devices / "dm-0" / "slaves");
    // Listing sdb2 under slaves makes dm-0 a device built on that partition.
    fs::create_symlink(devices / "sdb" / "sdb2", devices / "dm-0" / "slaves" / "sdb2");
    device(devices / "loop0", "7:0", false);
    fs::create_directories(devices / "loop0" / "loop");
    WriteFile(devices / "loop0" / "loop" / "backing_file", "/images/card.img\n");
    paths_.sysRoot = sys.string();
  }
  TempDir dir_;
  platform::SysPaths paths_;
};

TEST_F(FakeSys, BlockDevicesOfTheSource) {
  const struct {
    const char* target;
    const char* source;
    bool refused;
  } cases[] = {
      {"8:16", "8:16", true},   // the same disk
      {"8:17", "8:16", true},   // a partition of the scanned disk
      {"8:16", "8:17", true},   // the disk holding the scanned partition
      {"8:18", "8:17", false},  // another partition of that disk
      {"8:32", "8:16", false},  // another disk
      {"253:0", "8:18", true},  // a mapped device built on the scanned partition
      {"253:0", "8:16", true},  // ... or on its disk
      {"253:0", "8:17", false},
  };
  // A target is refused when it is the source, contains it, lies in it, or is a mapped device
  // whose slaves reach the source or its disk; a sibling partition passes.
  for (const auto& c : cases) {
    EXPECT_EQ(BlockDeviceOnSource(c.target, c.source, paths_), c.refused) << c.target << " vs " << c.source;
  }
  // The backing path is read with its trailing newline removed; a device without a loop folder
  // yields no value.
  EXPECT_EQ(LoopBackingFile("7:0", paths_).value_or(""), "/images/card.img");
  EXPECT_FALSE(LoopBackingFile("8:16", paths_).has_value());
}

TEST(SaveFolder, LoopDeviceOfTheSourceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  const fs::path image = dir.path() / "card.img";
  const fs::path other = dir.path() / "other.img";
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directories(mnt);
  std::ofstream(image).close();
  fs::resize_file(image, 20 << 20);
  std::ofstream(other).close();
  fs::resize_file(other, 1 << 20);
  char loop[64] = {};
  // losetup attaches the image to a free loop device and prints its path with a newline, which is
  // stripped below.
  FILE* p = ::popen(("losetup --find --show " + image.string() + " 2>/dev/null").c_str(), "r");
  if (!p || !std::fgets(loop, sizeof loop, p)) {
    if (p) ::pclose(p);
    GTEST_SKIP() << "no free loop device";
  }
  ::pclose(p);
  std::string loopPath(loop);
  while (!loopPath.empty() && loopPath.back() == '\n') loopPath.pop_back();
  // mkntfs formats the loop device and ntfs-3g mounts it; if either fails the checks are skipped,
  // but the loop device is still detached.
  const bool mounted = std::system(("mkntfs -F -Q " + loopPath + " >/dev/null 2>&1 && ntfs-3g " + loopPath + " " +
                                    mnt.string() + " 2>/dev/null")
                                       .c_str()) == 0;
  if (mounted) {
    PartInfo disk;
    disk.DevicePath = loopPath;
    PartInfo file;
    file.DevicePath = image.string();
    PartInfo unrelated;
    unrelated.DevicePath = other.string();
    // The mount sits on the loop device of card.img, so it is refused whether the source is named
    // by the loop path or by the image; an unrelated image and a folder off the mount pass.
    EXPECT_EQ(CheckSaveFolder(mnt.string(), 0, disk), SaveFolderVerdict::kSaveDirInRecoverPart);
    EXPECT_EQ(CheckSaveFolder(mnt.string(), 0, file), SaveFolderVerdict::kSaveDirInRecoverPart);
    EXPECT_EQ(CheckSaveFolder(mnt.string(), 0, unrelated), SaveFolderVerdict::kOk);
    EXPECT_EQ(CheckSaveFolder(dir.path().string(), 0, disk), SaveFolderVerdict::kOk);
    (void)std::system(("umount " + mnt.string()).c_str());
  }
  (void)std::system(("losetup -d " + loopPath).c_str());
  if (!mounted) GTEST_SKIP() << "the loop device could not be mounted (mkntfs / ntfs-3g)";
}

TEST(SaveFolder, SubfolderIsNotNestedTwice) {
  TempDir dir;
  std::string folder = dir.path().string();
  // The subfolder is appended and created; a path already ending in it, even with a trailing
  // slash, comes back unchanged instead of nesting a second one.
  ASSERT_TRUE(ResolveSaveFolderWith(folder, "Recovered"));
  EXPECT_EQ(folder, (dir.path() / "Recovered").string());
  EXPECT_TRUE(fs::is_directory(folder));
  std::string again = folder + "/";
  ASSERT_TRUE(ResolveSaveFolderWith(again, "Recovered"));
  EXPECT_EQ(again, folder);
  EXPECT_EQ(LastRecoveryFolder(), folder);
  std::string plain = dir.path().string();
  // An empty subfolder name leaves the path as given.
  ASSERT_TRUE(ResolveSaveFolderWith(plain, ""));
  EXPECT_EQ(plain, dir.path().string());
}

// ---------------------------------------------------------------------------
// Open operation pieces

TEST(OpenFile, TemporaryFilesAreCleanedAndOpenedWithoutAShell) {
  TempDir dir;
  // Pointing XDG_CACHE_HOME at dir places the temp folder inside the sandbox.
  setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  const std::string temp = RecoveryTempFolder();
  EXPECT_EQ(temp, (dir.path() / "solvane" / "DataRecoveryTemp").string());
  WriteFile(fs::path(temp) / "a.txt", "x");
  AddTempFile(temp + "/a.txt", 1);
  // A registered file that no longer exists must not make cleanup report failure.
  AddTempFile(temp + "/gone.txt", 1);
  EXPECT_TRUE(CleanTempFiles());
  EXPECT_FALSE(fs::exists(fs::path(temp) / "a.txt"));
  EXPECT_TRUE(TempFiles().empty());

  // A fake xdg-open records its arguments; a name that a shell would run
  // must arrive as one plain argument.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The fake program writes its argument count and first argument to args.
  WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + (dir.path() / "args").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  // A shell would run the embedded command substitution and create pwned; arriving as one argument
  // proves no shell took part.
  const std::string hostile = temp + "/x $(touch " + (dir.path() / "pwned").string() + "); y.txt";
  EXPECT_TRUE(OpenWithDesktop(hostile));
  // The test polls up to 2 s for args to appear and then waits 50 ms more, because it does not
  // assume OpenWithDesktop waits for the program.
  for (int i = 0; i < 100 && !fs::exists(dir.path() / "args"); ++i) usleep(20000);
  usleep(50000);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(ReadFile(dir.path() / "args"), "1\n" + hostile + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(SaveDialog, RadioButtonsAndSummary) {
  SaveDialogResult r;
  EXPECT_EQ(r.existingChoice, kExistingOverwrite);
  EXPECT_EQ(r.readErrorChoice, ReadErrorChoice::kKeepPart);
  // Ids 1022 and 1027 set the two choices to ask and read-all; id 1 changes neither.
  for (int id : {1022, 1027}) ApplySaveDialogRadio(id, r);
  EXPECT_EQ(r.existingChoice, kExistingAsk);
  EXPECT_EQ(r.readErrorChoice, ReadErrorChoice::kReadAll);
  ApplySaveDialogRadio(1, r);
  EXPECT_EQ(r.readErrorChoice, ReadErrorChoice::kReadAll);

  ResetRecoverCounters();
  // After a reset the summary has no error text and zero read failures.
  const RecoverSummary s = BuildRecoverSummary(true);
  EXPECT_TRUE(s.errorText.empty());
  EXPECT_EQ(s.readFailures, 0u);
}

}  // namespace
}  // namespace solvane
