// A volume made by mkntfs and filled through ntfs-3g: every file put on it is
// listed at its path with its size, reads back with its bytes (through the
// library and through `solvane cat`), and the deleted ones are listed as
// deleted with their data.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"
#include "parsefilesystem/ntfs/ntfs_volume_util.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"

namespace solvane {
namespace {

// The fixture's name, and the sector where its volume starts, which the listing, fls and icat are
// all given.
constexpr const char* kImage = "ntfs_listing";
constexpr u64 kStart = 2048;

// Hashes the bytes by writing them to a temporary file and running sha256sum on it; the file is
// removed afterwards.
std::string Sha256(const std::string& bytes) {
  // The process id in the name keeps test processes that run at once from sharing the file.
  const std::string tmp = fixtures::FixtureDir() + "/.ntfs_listing_test." + std::to_string(::getpid());
  {
    // The stream closes at the end of this block, so every byte is on disk before sha256sum reads
    // it.
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string line = ntfstest::RunTool("sha256sum '" + tmp + "'");
  std::filesystem::remove(tmp);
  // sha256sum prints the 64 hex digits of the digest before the file name.
  return line.substr(0, 64);
}

// The image is listed once for the whole suite, and every test reads the same static results.
class NtfsListing : public ::testing::Test {
 protected:
  // When the fixture is not ready, the reason is kept and each test skips in SetUp instead of
  // failing.
  static void SetUpTestSuite() {
    std::string why;
    if (fixtures::FindFixture(kImage, image_, why) != fixtures::FixtureState::kReady) {
      skip_ = why;
      return;
    }
    volume_ = std::make_unique<PartInfo>();
    walk_ = std::make_unique<NtfsWalkState>();
    // The walk state is kept so tests can look at the MFT runs and index clusters that the listing
    // noted.
    listedOk_ = ntfstest::ListImageVolume(image_, kStart, *volume_, walk_.get());
    if (listedOk_) byPath_ = ntfstest::ListingByPath(*volume_);
  }
  static void TearDownTestSuite() {
    volume_.reset();
    walk_.reset();
  }

  // The skip comes first: a skipped suite also leaves listedOk_ false and would otherwise fail the
  // assert.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(listedOk_);
  }

  // The listed record at path in the given state.
  static const ntfstest::Listed* At(const std::string& path, bool deleted) {
    auto [lo, hi] = byPath_.equal_range(path);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.deleted == deleted) return &it->second;
    }
    return nullptr;
  }

  static inline std::string image_;
  static inline std::string skip_;
  static inline bool listedOk_ = false;
  static inline std::unique_ptr<PartInfo> volume_;
  static inline std::unique_ptr<NtfsWalkState> walk_;  // the listing's run
  // A multimap, since one path can be listed more than once.
  static inline std::multimap<std::string, ntfstest::Listed> byPath_;
};

TEST_F(NtfsListing, EveryFilePutInIsListedWithItsSizeAndBytes) {
  const fixtures::Manifest manifest = fixtures::ReadManifest(kImage);
  // The lower bound guards against an incomplete manifest passing with a few files.
  ASSERT_GT(manifest.files.size(), 100u);
  u32 hashed = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    const ntfstest::Listed* item = At(f.path, f.deleted);
    ASSERT_NE(item, nullptr) << f.path << (f.deleted ? " (deleted)" : "") << " is not listed";
    EXPECT_FALSE(item->folder) << f.path;
    EXPECT_EQ(item->size, f.size) << f.path;
    // Every file but the many small ones of one folder is read back whole.
    const bool sample = f.path.rfind("/Many/", 0) != 0 || f.path.find("_007") != std::string::npos;
    // Example: "/Many/item_007.txt" is hashed, while "/Many/item_105.txt" is only checked for its
    // size.
    if (!sample) continue;
    FileReadStatus status{};
    const std::string bytes = ntfstest::ReadAll(*volume_, item->id, &status);
    EXPECT_EQ(status, FileReadStatus::kOk) << f.path;
    EXPECT_EQ(Sha256(bytes), f.sha256) << f.path;
    ++hashed;
  }
  // This lower bound guards the sampling rule against skipping nearly everything.
  EXPECT_GT(hashed, 60u);
}

TEST_F(NtfsListing, DeletedFolderAndItsFilesAreListedAsDeleted) {
  const ntfstest::Listed* folder = At("/Removed", true);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->folder);
  EXPECT_NE(At("/Removed/note.txt", true), nullptr);
  // Entries deleted from the large folder (their records were reused since)
  // are gone; their neighbours stay live.
  EXPECT_EQ(At("/Many/item_105.txt", false), nullptr);
  EXPECT_NE(At("/Many/item_106.txt", false), nullptr);
}

// Skips deleted entries, paths with ':' (alternate streams) and fls's own $OrphanFiles folder.
// Every other name must be listed live.
TEST_F(NtfsListing, ListsWhatFlsLists) {
  SOLVANE_REQUIRE_TOOL("fls");
  const auto fls = ntfstest::RunFls(image_, kStart);
  u32 compared = 0;
  for (const auto& e : fls) {
    if (e.deleted || e.path.find(':') != std::string::npos || e.path.rfind("/$OrphanFiles", 0) == 0) continue;
    EXPECT_NE(At(e.path, false), nullptr) << e.path << " (record " << e.inode << ")";
    ++compared;
  }
  EXPECT_GT(compared, 800u);
}

TEST_F(NtfsListing, FragmentedSparseAndLinkedFilesKeepTheirShape) {
  const FoundFileTable& table = *volume_->FileTable;
  std::vector<ReadSegment> segs;

  const ntfstest::Listed* fragmented = At("/fragmented.bin", false);
  ASSERT_NE(fragmented, nullptr);
  ASSERT_TRUE(GetFileFragsById(*volume_, fragmented->id, segs));
  // More than one segment shows the fixture's file really is fragmented.
  EXPECT_GT(segs.size(), 1u) << "the fixture's file did not fragment";

  const ntfstest::Listed* sparse = At("/sparse.bin", false);
  ASSERT_NE(sparse, nullptr);
  ASSERT_TRUE(GetFileFragsById(*volume_, sparse->id, segs));
  // A hole in the sparse file shows as a segment whose start is at or above kUnknownSize.
  EXPECT_TRUE(std::any_of(segs.begin(), segs.end(), [](const ReadSegment& s) { return s.startLba >= kUnknownSize; }));
  const std::string bytes = ntfstest::ReadAll(*volume_, sparse->id);
  ASSERT_EQ(bytes.size(), 34u * 65536);
  // The file is 34 blocks of 64 KiB, and blocks 1 to 32 (bytes 65536 up to 33 * 65536) are the
  // hole, which reads back as zeros.
  EXPECT_EQ(bytes.substr(65536, 32 * 65536), std::string(32 * 65536, '\0'));

  // The file of 151 names is listed under each, with the data its
  // non-resident attribute list leads to.
  ASSERT_NE(At("/linked.txt", false), nullptr);
  for (int i = 1; i <= 150; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/Links/another rather long name for link number %03d.txt", i);
    const ntfstest::Listed* link = At(name, false);
    ASSERT_NE(link, nullptr) << name;
    EXPECT_EQ(ntfstest::ReadAll(*volume_, link->id).substr(0, 6), "linked") << name;
  }
  SOLVANE_REQUIRE_TOOL("fls");
  const auto fls = ntfstest::RunFls(image_, kStart);
  const auto linkedEntry = std::find_if(fls.begin(), fls.end(), [](const auto& e) { return e.path == "/linked.txt"; });
  ASSERT_NE(linkedEntry, fls.end());
  // The record is looked up by fls's inode number, so it is the record fls names, not one found
  // through the listing.
  const FoundFileInfo* rec = GetFileRecordRaw(table, static_cast<u32>(linkedEntry->inode), false);
  ASSERT_NE(rec, nullptr);
  // The test accepts either flag: an attribute list whose runs were read, or a joined fragment
  // list.
  EXPECT_TRUE(rec->flags & (kFlagAttrListRuns | kFlagFragList)) << std::hex << rec->flags;
  EXPECT_EQ(rec->size, linkedEntry->size);
  const std::string linkedBytes = ntfstest::ReadAll(*volume_, rec->id);
  EXPECT_EQ(linkedBytes.size(), linkedEntry->size);
  EXPECT_EQ(linkedBytes.substr(0, 6), "linked");

  const ntfstest::Listed* tiny = At("/tiny.txt", false);
  ASSERT_NE(tiny, nullptr);
  // The small file's data lives in its record, and it must read back exactly.
  EXPECT_TRUE(GetFileRecordRaw(table, tiny->id, false)->flags & kFlagResident);
  EXPECT_EQ(ntfstest::ReadAll(*volume_, tiny->id), "tiny resident file\n");
}

TEST_F(NtfsListing, VolumeRecordHasLabelFreeSpaceAndBitmap) {
  EXPECT_EQ(volume_->VolumeLabel, u"LISTING");
  EXPECT_GT(volume_->FreeSectors, 0u);
  EXPECT_LT(volume_->FreeSectors, volume_->SectorCount);
  std::vector<u8> bitmap;
  ASSERT_TRUE(ReadNtfsClusterBitmap(*volume_, bitmap));
  // One bit per cluster, rounded up to whole bytes: 100 clusters would give 13 bytes.
  EXPECT_EQ(bitmap.size(), (NtfsVolumeClusters(*volume_) + 7) / 8);
  EXPECT_EQ(bitmap[0] & 1, 1);  // the boot sector's cluster is in use
  ASSERT_TRUE(volume_->MftRunTable);
  EXPECT_FALSE(volume_->MftRunTable->empty());
  // The first MFT run's start must be one the walk knows as MFT.
  EXPECT_TRUE(walk_->InKnownMftRun(volume_->MftRunTable->front().startLba));
  // The large folder's index records were noted.
  EXPECT_FALSE(walk_->IndxClusterSnapshot().empty());
}

TEST_F(NtfsListing, CatWritesTheSameBytesAsIcat) {
  SOLVANE_REQUIRE_TOOL("icat");
  // The paths cover fragmented, sparse and resident data and a non-ASCII path.
  for (const char* path : {"/fragmented.bin", "/Ünïcödé ñame/Привет мир.txt", "/tiny.txt", "/sparse.bin"}) {
    const ntfstest::Listed* item = At(path, false);
    ASSERT_NE(item, nullptr) << path;
    const auto byPath = clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image_, "--volume", "1", "--path", path});
    ASSERT_EQ(byPath.exitCode, 0) << path << ": " << byPath.err;
    const auto byId =
        clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image_, "--volume", "1", "--id", std::to_string(item->id)});
    ASSERT_EQ(byId.exitCode, 0) << byId.err;
    // fls gives the inode number that icat needs for the same file.
    const auto fls = ntfstest::RunFls(image_, kStart);
    const auto it = std::find_if(fls.begin(), fls.end(), [&](const auto& e) { return e.path == path; });
    ASSERT_NE(it, fls.end());
    const auto icat = clitest::RunCommand({"icat", "-o", std::to_string(kStart), image_, std::to_string(it->inode)});
    // EXPECT_TRUE with == keeps gtest from printing the whole output on a mismatch.
    EXPECT_TRUE(byPath.out == icat.out) << path;
    EXPECT_TRUE(byId.out == icat.out) << path;
  }
  // An unknown path must fail with nothing written to stdout.
  const auto missing = clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image_, "--volume", "1", "--path", "/no/such"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace
}  // namespace solvane
