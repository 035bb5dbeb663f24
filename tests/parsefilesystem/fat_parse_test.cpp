// FAT16/FAT32 parsing over small volumes written by hand: one fault each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "catalogue/records.h"
#include "parsefilesystem/fat_builder.h"
#include "parsefilesystem/parsefat/fatcodepage.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsefat/fatfrags.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/fattable.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/bootsector.h"

namespace solvane {
namespace {

using testing::DirEntry;
using testing::FatVolumeBuilder;
using testing::LongEntries;
using testing::ShortEntry;

// Concatenates entry groups in order, so a directory can be written from single entries and whole
// long-name runs alike; an empty list gives an empty vector.
std::vector<DirEntry> Join(std::initializer_list<std::vector<DirEntry>> parts) {
  std::vector<DirEntry> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lists a built volume and returns path -> record flags for every record.
struct Listed {
  // Slash-separated path from the root, rebuilt from parent links; a deleted 8.3 name shows its
  // lost first character as "!".
  std::string path;
  u16 flags = 0;
  u64 size = 0;
  // The record's dataInfo, which these tests treat as the first cluster of the file or folder.
  u32 cluster = 0;
};
// Lists into a fresh table on each call so records from an earlier listing are not read back with
// the new ones; walked, when given, receives ListFatVolume's result, while whatever records it
// added are returned either way.
std::vector<Listed> ListVolume(PartInfo& volume, bool* walked = nullptr) {
  volume.FileTable = std::make_shared<FoundFileTable>();
  DevHandle dev;
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value; a failed open still fails the test.
  EXPECT_TRUE(OpenPartDev(volume, dev));
  ScanStateCell state{kScanRunning};
  const bool ok = ListFatVolume(state, dev, volume);
  if (walked) *walked = ok;
  CloseDev(dev);
  std::vector<Listed> out;
  const FoundFileTable& table = *volume.FileTable;
  // Ids up to kRootId are skipped, so the root itself never appears; ids for which
  // GetFileRecordRaw gives null are skipped too.
  for (u32 id = kRootId + 1; id < table.nextId; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec) continue;
    std::string path;
    // Guards the climb: a parent link leading back to a record already seen ends the path instead
    // of looping forever.
    std::set<u32> seen;
    for (const FoundFileInfo* r = rec; r && r->id != kRootId && seen.insert(r->id).second;
         r = GetFileRecordRaw(table, r->parentId, false)) {
      // Prepends each ancestor's name, so IN.TXT under SUB becomes "/SUB" + "/IN.TXT" after two
      // steps.
      path = "/" + ToUtf8(r->name.view()) + path;
    }
    out.push_back({path, rec->flags, rec->size, rec->dataInfo});
  }
  return out;
}

// Linear scan for an exact path match; with duplicate paths the lowest id wins, and no match gives
// nullptr.
const Listed* Find(const std::vector<Listed>& list, const std::string& path) {
  for (const auto& l : list) {
    if (l.path == path) return &l;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Geometry

TEST(FatLayout, RejectsFieldsThatWouldDivideByZeroOrUnderflow) {
  // FatBoot gives 32 reserved sectors, two tables and 8 sectors per cluster, as the expectations
  // below rely on; offset 36 is the FAT32 table size in sectors, here 100.
  testing::Sector boot = testing::FatBoot(true, 100000);
  PutU32(boot, 36, 100);
  FatLayout layout;
  const ByteView view(boot.data(), boot.size());
  ASSERT_TRUE(ComputeFatLayout(view, 0, FatBits::k32, layout));
  // (100000 - 32 reserved - 2 * 100 table sectors) / 8 = 99768 / 8 = 12471 clusters.
  EXPECT_EQ(layout.clusterCount, (100000u - 32 - 200) / 8);
  // Data clusters are numbered from 2, so the last one is clusterCount + 1 = 12472.
  EXPECT_TRUE(layout.IsDataCluster(layout.clusterCount + 1));
  EXPECT_FALSE(layout.IsDataCluster(layout.clusterCount + 2));  // one past the end

  struct Case {
    const char* what;
    std::size_t offset;
    u32 value;
    int width;
  } cases[] = {
      {"0 sectors per cluster", 13, 0, 1},
      {"3 sectors per cluster", 13, 3, 1},
      {"0 reserved sectors", 14, 0, 2},
      {"0 FATs", 16, 0, 1},
      {"0 FAT size", 36, 0, 4},
      {"FAT larger than the volume", 36, 60000, 4},
      {"tables exactly fill the volume", 36, (100000 - 32) / 2, 4},
  };
  // Each case patches one field of an otherwise valid copy, so a refusal points at that field
  // alone; "exactly fill" is (100000 - 32) / 2 = 49984 sectors per table, leaving no data sectors.
  for (const Case& c : cases) {
    testing::Sector bad = boot;
    // width picks the field size: one byte, or a little-endian 16- or 32-bit value.
    if (c.width == 1) bad[c.offset] = static_cast<u8>(c.value);
    if (c.width == 2) PutU16(bad, c.offset, static_cast<u16>(c.value));
    if (c.width == 4) PutU32(bad, c.offset, c.value);
    EXPECT_FALSE(ComputeFatLayout(ByteView(bad.data(), bad.size()), 0, FatBits::k32, layout)) << c.what;
    // A refused layout must leave clusterCount at 0, though the same object held 12471 from the
    // first call.
    EXPECT_EQ(layout.clusterCount, 0u) << c.what;
  }
}

TEST(FatLayout, CountsOnlyClustersInsideTheRealVolume) {
  // The boot sector claims two billion sectors, while the image size passed below is only 10000.
  testing::Sector boot = testing::FatBoot(true, 2'000'000'000);
  PutU32(boot, 36, 100);
  FatLayout layout;
  // The last argument caps the volume at 10000 sectors: (10000 - 232) / 8 = 1221 clusters.
  ASSERT_TRUE(ComputeFatLayout(ByteView(boot.data(), boot.size()), 0, FatBits::k32, layout, 10000));
  EXPECT_EQ(layout.clusterCount, (10000u - 32 - 200) / 8);
  PutU32(boot, 36, 300000);  // the tables alone are larger than the image
  // Two tables of 300000 sectors exceed the 10000-sector cap, so the layout is refused even though
  // the claimed size would hold them.
  EXPECT_FALSE(ComputeFatLayout(ByteView(boot.data(), boot.size()), 0, FatBits::k32, layout, 10000));
}

// Volumes on disks of 1024-, 2048- and 4096-byte sectors count in those: the
// layout is in 512-byte sectors all the same.
TEST(FatLayout, LogicalSectorsOfAnySizeAreCountedInOurs) {
  // Offset 11 is bytes per logical sector; every other count in the boot sector is in logical
  // sectors.
  for (const u32 bytes : {512u, 1024u, 2048u, 4096u}) {
    testing::Sector boot = testing::FatBoot(true, 100000);
    PutU16(boot, 11, static_cast<u16>(bytes));
    PutU32(boot, 36, 100);
    // Multiplier from logical to 512-byte sectors: 1, 2, 4 or 8.
    const u64 ratio = bytes / 512;
    FatLayout layout;
    // The partition start of 1000 is already in 512-byte sectors and is not scaled.
    ASSERT_TRUE(ComputeFatLayout(ByteView(boot.data(), boot.size()), 1000, FatBits::k32, layout)) << bytes;
    EXPECT_EQ(layout.spc, 8 * ratio) << bytes;
    EXPECT_EQ(layout.firstFatLba, 1000 + 32 * ratio) << bytes;
    EXPECT_EQ(layout.dataStart, 1000 + (32 + 200) * ratio) << bytes;
    // totalSectors is 100000 * ratio; the data area then holds (100000 - 232) / 8 = 12471 clusters
    // at every size, and even at 512 bytes the table bound 100 * 512 / 4 - 2 = 12798 is larger, so
    // the check after this expects 12471 each time.
    EXPECT_EQ(layout.totalSectors, 100000 * ratio) << bytes;
    // The table of 100 logical sectors numbers at most 100 * bytes / 4 clusters.
    EXPECT_EQ(layout.clusterCount, std::min<u64>((100000 - 232) / 8, 100 * bytes / 4 - 2)) << bytes;
  }
}

TEST(FatTable, Fat12EntriesArePackedTwoInThreeBytes) {
  // Entries 0..5: F8F, FFF, 003, 004, FFF, 123.
  const std::vector<u8> table = {0x8F, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0x3F, 0x12, 0x00, 0x00, 0x00};
  const ByteView view(table.data(), table.size());
  // Entry 8 would start at byte 12, at the end of the 12 given bytes, and is still expected to
  // read as 0.
  const u32 want[] = {0xF8F, 0xFFF, 0x003, 0x004, 0xFFF, 0x123, 0x000, 0x000, 0x000};
  // FatEntryOf indexes from 0, so the reserved entries 0 and 1 are read like any other.
  for (u32 c = 0; c < 9; ++c) EXPECT_EQ(FatEntryOf(view, FatBits::k12, c), want[c]) << c;
  FatLayout layout;
  layout.bits = FatBits::k12;
  // FAT12 chain ends are 0xFF8 and above; 0xFF7 marks a bad cluster, not an end.
  EXPECT_TRUE(layout.IsEndOfChain(0xFF8));
  EXPECT_FALSE(layout.IsEndOfChain(0xFF7));
  EXPECT_TRUE(layout.IsBadCluster(0xFF7));
  // 12-bit entries take a byte and a half each: 4086 * 3 / 2 = 6129 bytes.
  EXPECT_EQ(layout.TableBytesFor(4086), 6129u);
}

// ---------------------------------------------------------------------------
// The allocation table

TEST(FatTable, UsbcBlockOverTheFirstSectorIsRepairedEitherWay) {
  // Read one sector late: the second sector holds the table's start.
  std::vector<u8> shifted(3 * 512, 0);
  // The first sector starts with "USBC" in place of table entries; a buffer without it (the last
  // case) is left alone and gives false.
  std::copy_n("USBC", 4, shifted.begin());
  std::span<u8> second(shifted.data() + 512, 512);
  // The second sector begins as a table start would, with the FAT32 entries 0 and 1 and every
  // other entry free.
  PutU32(second, 0, 0x0FFFFFF8);
  PutU32(second, 4, 0x0FFFFFFF);
  for (u32 i = 2; i < 128; ++i) PutU32(second, i * 4, 0);
  // A marker in the third sector, to see both that it moves down and that its old copy stays.
  shifted[1024] = 0xAB;
  // Shifting moves each sector down by one: the second becomes the first, the third the second.
  EXPECT_TRUE(RepairUsbcFat(shifted));
  EXPECT_EQ(ByteView(shifted.data(), shifted.size()).U32(0), 0x0FFFFFF8u);
  EXPECT_EQ(shifted[512], 0xAB);   // moved down
  EXPECT_EQ(shifted[1024], 0xAB);  // the last sector keeps its old bytes

  // In place: the second sector continues contiguous chains.
  std::vector<u8> inPlace(2 * 512, 0);
  std::copy_n("USBC", 4, inPlace.begin());
  // Entry i of the second sector is cluster 128 + i pointing at 128 + i + 1, one contiguous run;
  // that sector's entries 0 and 1 stay 0.
  for (u32 i = 2; i < 128; ++i) PutU32(std::span<u8>(inPlace).subspan(512), i * 4, 128 + i + 1);
  // With no table start in the second sector, the first sector is rebuilt in place instead of
  // shifted.
  EXPECT_TRUE(RepairUsbcFat(inPlace));
  const ByteView fixed(inPlace.data(), inPlace.size());
  EXPECT_EQ(fixed.U32(0), 0x0FFFFFF8u);
  // Rebuilt as one contiguous run: entry 8 points at 9 and entry 127 at 128, joining the second
  // sector's first entry.
  EXPECT_EQ(fixed.U32(8 * 4), 9u);
  EXPECT_EQ(fixed.U32(127 * 4), 128u);

  std::vector<u8> normal(2 * 512, 0);
  // All zeros and no "USBC": no repair, and false.
  EXPECT_FALSE(RepairUsbcFat(normal));
}

TEST(FatTable, SanityTestRefusesRepeatedClustersAndTheSecondCopyIsRead) {
  // true builds FAT32 on 20000 sectors; Chain writes 3 -> 4 -> 5, which the second table copy is
  // shown below to hold.
  FatVolumeBuilder b("mem:fat-sanity", true, 20000);
  b.Chain({3, 4, 5});
  std::vector<u8> sector(512);
  // A copy of the first table sector, so the edits below do not touch the disk.
  std::copy(b.disk().At(b.FirstFatLba()).begin(), b.disk().At(b.FirstFatLba()).end(), sector.begin());
  EXPECT_TRUE(PassesFat32SanityTest(ByteView(sector.data(), 512)));
  PutU32(sector, 6 * 4, 4);  // cluster 4 named twice
  EXPECT_FALSE(PassesFat32SanityTest(ByteView(sector.data(), 512)));
  // Entry value 1 is a reserved number, never a valid next cluster, and is refused as well.
  PutU32(sector, 6 * 4, 1);
  EXPECT_FALSE(PassesFat32SanityTest(ByteView(sector.data(), 512)));

  // Damage the first copy only: LoadFat takes the second.
  PutU32(b.disk().At(b.FirstFatLba()), 6 * 4, 4);
  PartInfo volume = b.Volume();
  FatWalkState walk;
  DevHandle dev;
  ASSERT_TRUE(OpenPartDev(volume, dev));
  ScanStateCell state{kScanRunning};
  ASSERT_TRUE(LoadFat(state, dev, volume, walk));
  // Entry 6 reads 0, the second copy's value, while the chain 3 -> 4 survives.
  EXPECT_EQ(FatEntryOf(FatTableView(volume), FatBits::k32, 6), 0u);
  EXPECT_EQ(FatEntryOf(FatTableView(volume), FatBits::k32, 3), 4u);
  // The first copy's sector is still recorded among the walk's table sectors.
  EXPECT_TRUE(walk.fatLbas.Contains(b.FirstFatLba()));
  // Never more than the clusters need, whatever the FAT size says.
  FatLayout layout;
  ASSERT_TRUE(FatLayoutOf(volume, layout));
  // At most clusterCount + 2 four-byte entries, rounded up to a whole 512-byte sector (the + 511).
  EXPECT_LE(volume.FatTable->size(), (layout.clusterCount + 2) * 4 + 511);
  CloseDev(dev);
}

// ---------------------------------------------------------------------------
// Extents

TEST(FatFrags, ChainsDeletedFilesLoopsAndTheEndOfTheVolume) {
  // Each cluster here is one sector, as the sector counts below show.
  FatVolumeBuilder b("mem:fat-frags", true, 20000);
  b.Chain({10, 13, 14});
  // Entries 20 and 21 point at each other: a chain with no end.
  b.SetFat(20, 21);  // a loop back into itself
  b.SetFat(21, 20);
  PartInfo volume = b.Volume();
  FatWalkState walk;
  DevHandle dev;
  ASSERT_TRUE(OpenPartDev(volume, dev));
  ScanStateCell state{kScanRunning};
  ASSERT_TRUE(LoadFat(state, dev, volume, walk));
  CloseDev(dev);
  FatLayout layout;
  ASSERT_TRUE(FatLayoutOf(volume, layout));

  FoundFileInfo live;
  live.flags = kFlagInUse;
  live.dataInfo = 10;
  // Three clusters: 10, then 13 and 14, which are adjacent and merge into one run of 2.
  live.size = 3 * 512;
  std::vector<ReadSegment> out;
  ASSERT_TRUE(GetFatFileFrags(volume, live, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].startLba, b.ClusterLba(10));
  EXPECT_EQ(out[0].sectorCount, 1u);
  EXPECT_EQ(out[1].startLba, b.ClusterLba(13));
  EXPECT_EQ(out[1].sectorCount, 2u);

  FoundFileInfo cut;  // a live chain ends before the size: the file stops there
  cut.flags = kFlagInUse;
  cut.dataInfo = 10;
  // Asks for 10 clusters; the chain gives only 3, ending at 14, so the last run ends where cluster
  // 15 begins.
  cut.size = 10 * 512;
  ASSERT_TRUE(GetFatFileFrags(volume, cut, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].startLba + out[1].sectorCount, b.ClusterLba(15));

  FoundFileInfo around;  // deleted, from the free cluster 12: 13 and 14 belong to the live file
  around.dataInfo = 12;
  // Free clusters are taken in order, skipping allocated ones: 12, then 15 and 16 past the live 13
  // and 14.
  around.size = 3 * 512;
  ASSERT_TRUE(GetFatFileFrags(volume, around, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].startLba, b.ClusterLba(12));
  EXPECT_EQ(out[0].sectorCount, 1u);
  EXPECT_EQ(out[1].startLba, b.ClusterLba(15));
  EXPECT_EQ(out[1].sectorCount, 2u);
  around.dataInfo = 13;  // its first cluster is in use again: its data is gone
  EXPECT_FALSE(GetFatFileFrags(volume, around, out));

  FoundFileInfo deleted;  // FAT entries free: contiguous from the first cluster
  deleted.dataInfo = 100;
  // 10 * 512 - 7 bytes round up to 10 one-sector clusters, in one run from 100.
  deleted.size = 10 * 512 - 7;
  ASSERT_TRUE(GetFatFileFrags(volume, deleted, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].startLba, b.ClusterLba(100));
  EXPECT_EQ(out[0].sectorCount, 10u);

  FoundFileInfo looping;  // a 4 GiB size on a looping chain ends at the loop
  looping.flags = kFlagInUse;
  looping.dataInfo = 20;
  looping.size = 0xFFFFFFFF;
  ASSERT_TRUE(GetFatFileFrags(volume, looping, out));
  u64 sectors = 0;
  // Sums all runs: 20 and 21 are each counted once before the loop ends the walk.
  for (const auto& s : out) sectors += s.sectorCount;
  EXPECT_EQ(sectors, 2u);

  FoundFileInfo atEnd;  // never past the last cluster, never the one after it
  atEnd.dataInfo = layout.LastCluster() - 1;
  // From the next-to-last cluster only LastCluster() - 1 and LastCluster() remain, so the 100
  // asked for shrink to 2 sectors.
  atEnd.size = 100 * 512;
  ASSERT_TRUE(GetFatFileFrags(volume, atEnd, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sectorCount, 2u);
  EXPECT_LE(out[0].startLba + out[0].sectorCount, volume.SectorCount);

  FoundFileInfo outside;
  // One past the last data cluster: no extents, and false.
  outside.dataInfo = layout.LastCluster() + 1;
  EXPECT_FALSE(GetFatFileFrags(volume, outside, out));

  FoundFileInfo deletedDir;  // one cluster at least, even with size 0
  deletedDir.flags = kFlagFolder;
  // size stays 0; a folder is still read as at least one cluster.
  deletedDir.dataInfo = 30;
  ASSERT_TRUE(GetFatFileFrags(volume, deletedDir, out));
  EXPECT_EQ(out[0].sectorCount, 1u);
}

// ---------------------------------------------------------------------------
// Directory entries

TEST(FatDirEntries, ShortLongDeletedAndBrokenNames) {
  FatVolumeBuilder b("mem:fat-names", true, 80000, 4);  // 2 KiB clusters: 64 entries
  const DirEntry report = ShortEntry("REPORT  DOC", 0x20, 10, 1000);
  DirEntry reportDeleted = report;
  // 0xE5 marks a deleted entry by replacing the name's first byte, which the listing shows as "!".
  reportDeleted[0] = 0xE5;
  const DirEntry twenty = ShortEntry("TWENTY~1TXT", 0x20, 11, 30);
  const DirEntry mismatch = ShortEntry("MISMAT~1TXT", 0x20, 12, 40);
  // The run carries the checksum of twenty's short name but is placed before mismatch's, so the
  // two do not agree.
  auto mismatchLong = LongEntries(u"mismatch checksum.txt", twenty);  // checksum of another name
  const DirEntry badUtf = ShortEntry("BADUTF~1TXT", 0x20, 13, 50);
  // An unpaired high surrogate, which has no UTF-8 form; only the 8.3 name is expected for this
  // file.
  auto badUtfLong = LongEntries(u"bad\xD800name.txt", badUtf);
  const DirEntry reused = ShortEntry("REUSED  TXT", 0x20, 14, 60);
  const DirEntry lower = [] {
    DirEntry e = ShortEntry("NOTES   TXT", 0x20, 15, 70);
    // Byte 12 flags 0x08 and 0x10 lower the base name and extension, giving "notes.txt".
    e[12] = 0x18;
    return e;
  }();
  // The name byte 0x90 is read through the code page set before the listing.
  const DirEntry accented = ShortEntry("CAF\x90    TXT", 0x20, 16, 80);
  b.WriteRoot(Join({
      {ShortEntry("LABEL      ", 0x08, 0, 0)},
      {reportDeleted},
      testing::Deleted(LongEntries(u"twenty characters!!!.txt", twenty)),
      {[&] {
        DirEntry e = twenty;
        e[0] = 0xE5;
        return e;
      }()},
      mismatchLong,
      {mismatch},
      badUtfLong,
      {badUtf},
      testing::Deleted(LongEntries(u"a long name whose short entry was reused", reused)),
      {reused},
      {lower},
      {accented},
  }));
  PartInfo volume = b.Volume();
  // The code page is global state: set for this listing and reset to "" after, so later tests do
  // not inherit it.
  SetFatCodePage("CP437");
  const auto listed = ListVolume(volume);
  SetFatCodePage("");

  // The deleted REPORT.DOC keeps its size of 1000 and is marked not in use.
  const Listed* r = Find(listed, "/!EPORT.DOC");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & kFlagInUse, 0);
  EXPECT_EQ(r->size, 1000u);
  // A deleted long-name run before a deleted short entry still names the file.
  r = Find(listed, "/twenty characters!!!.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & kFlagInUse, 0);
  // A run whose checksum does not match is dropped; the file keeps its 8.3 name.
  EXPECT_EQ(Find(listed, "/mismatch checksum.txt"), nullptr);
  ASSERT_NE(Find(listed, "/MISMAT~1.TXT"), nullptr);
  EXPECT_NE(Find(listed, "/MISMAT~1.TXT")->flags & kFlagInUse, 0);
  ASSERT_NE(Find(listed, "/BADUTF~1.TXT"), nullptr);
  // Deleted long-name parts before a live short entry do not end the folder.
  ASSERT_NE(Find(listed, "/REUSED.TXT"), nullptr);
  EXPECT_NE(Find(listed, "/notes.txt"), nullptr);
  EXPECT_NE(Find(listed, "/CAFÉ.TXT"), nullptr);
  // The volume label (attribute 0x08) is not listed as a file.
  EXPECT_EQ(Find(listed, "/LABEL"), nullptr);
  // Seven: the two deleted files and five live ones; the label is not among them.
  EXPECT_EQ(listed.size(), 7u);
}

TEST(FatDirEntries, CodePageOfShortNames) {
  // The same four bytes decode differently under each code page, as the two expectations show.
  const DirEntry chinese = ShortEntry("\xD6\xD0\xCE\xC4    TXT", 0x20, 10, 1);  // 中文 in CP936
  SetFatCodePage("CP936");
  EXPECT_EQ(ToUtf8(ShortEntryName(ByteView(chinese.data(), 32))), "中文.TXT");
  SetFatCodePage("CP437");
  EXPECT_EQ(ToUtf8(ShortEntryName(ByteView(chinese.data(), 32))), "╓╨╬─.TXT");
  // Each ShortEntryName call reads the code page in force at that moment, not when the entry was
  // built.
  SetFatCodePage("");
  DirEntry escaped = ShortEntry("\x05XYZ    TXT", 0x20, 10, 1);  // a real 0xE5 first byte
  SetFatCodePage("CP437");
  EXPECT_EQ(ToUtf8(ShortEntryName(ByteView(escaped.data(), 32))), "σXYZ.TXT");
  SetFatCodePage("");
}

// The lower-case flags (0x08 base, 0x10 extension) lower letters through the
// code page, not only ASCII ones.
TEST(FatDirEntries, LowerCaseFlagsLowerEveryLetter) {
  struct Case {
    const char* name83;
    u8 flags;
    const char* codePage;
    const char* expected;
  } cases[] = {
      {"CAF\x90    TXT", 0x08, "CP437", "café.TXT"},      {"CAF\x90    TXT", 0x18, "CP437", "café.txt"},
      {"CAF\x90    TXT", 0x10, "CP437", "CAFÉ.txt"},      {"\x8E\x99\x9A     \x90\x90 ", 0x18, "CP437", "äöü.éé"},
      {"\x80\x81\x9F     TXT", 0x08, "CP866", "абя.TXT"}, {"\xD6\xD0\xCE\xC4    TXT", 0x08, "CP936", "中文.TXT"},
  };
  for (const Case& c : cases) {
    // Attribute 0x20 marks a plain file; cluster 10 and size 1 do not affect the name.
    DirEntry e = ShortEntry(c.name83, 0x20, 10, 1);
    e[12] = c.flags;
    SetFatCodePage(c.codePage);
    EXPECT_EQ(ToUtf8(ShortEntryName(ByteView(e.data(), 32))), c.expected) << c.expected;
  }
  // Reset so later tests start with no code page.
  SetFatCodePage("");
}

TEST(FatDirEntries, LongNameRunChecks) {
  const DirEntry shortEntry = ShortEntry("LONGNA~1TXT", 0x20, 5, 1);
  // 37 characters at 13 per long entry need 3 entries, the count checked below.
  auto run = LongEntries(u"a long name of more than 26 chars.txt", shortEntry);
  auto bytesOf = [](const std::vector<DirEntry>& entries) {
    std::vector<u8> out;
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
  };
  std::u16string name;
  u32 count = 0;
  // The run followed by its short entry is complete; the run alone and a run with two parts
  // swapped are not.
  auto good = bytesOf(Join({run, {shortEntry}}));
  ASSERT_TRUE(CheckLongNameRun(ByteView(good.data(), good.size()), 0, name, count));
  // count is the number of long-name entries, not counting the short entry.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(name, u"a long name of more than 26 chars.txt");

  auto cut = bytesOf(run);  // the run runs off the end of the bytes
  EXPECT_FALSE(CheckLongNameRun(ByteView(cut.data(), cut.size()), 0, name, count));
  auto wrongOrder = Join({run, {shortEntry}});
  // Swaps two long-name parts, so their ordinals no longer run in sequence.
  std::swap(wrongOrder[1], wrongOrder[2]);
  auto wrong = bytesOf(wrongOrder);
  EXPECT_FALSE(CheckLongNameRun(ByteView(wrong.data(), wrong.size()), 0, name, count));
  // Even on refusal count is set, to at least 1.
  EXPECT_GE(count, 1u);
  EXPECT_TRUE(IsDirSector(ByteView(good.data(), good.size())));
  // A name of 20 parts (ordinals above 15) is still a directory sector.
  const DirEntry longest = ShortEntry("LONGES~1TXT", 0x20, 6, 1);
  // 255 characters need ceil(255 / 13) = 20 long entries.
  auto twenty = bytesOf(Join({LongEntries(std::u16string(255, u'x'), longest), {longest}}));
  EXPECT_TRUE(IsDirSector(ByteView(twenty.data(), twenty.size())));
  ASSERT_TRUE(CheckLongNameRun(ByteView(twenty.data(), twenty.size()), 0, name, count));
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(name.size(), 255u);
  // The out-of-order run fails the directory-sector test too.
  EXPECT_FALSE(IsDirSector(ByteView(wrong.data(), wrong.size())));
}

TEST(FatDirEntries, SectorSummaryRejectsTwoFilesOnOneCluster) {
  // Dot entry at cluster 9, dot-dot at 0 (the root), then two files at 20 and 21.
  std::vector<DirEntry> entries = {ShortEntry(".          ", 0x10, 9, 0), ShortEntry("..         ", 0x10, 0, 0),
                                   ShortEntry("A       TXT", 0x20, 20, 5), ShortEntry("B       TXT", 0x20, 21, 5)};
  std::vector<u8> sector(512, 0);
  for (std::size_t i = 0; i < entries.size(); ++i)
    std::copy(entries[i].begin(), entries[i].end(), sector.begin() + i * 32);
  FatDirSummary summary;
  ASSERT_TRUE(SummarizeDirSector(ByteView(sector.data(), 512), summary));
  // A sector starting with "." and ".." is the first of a subfolder, and "." gives its own
  // cluster, 9.
  EXPECT_EQ(summary.kind, FatDirSectorKind::kFirstOfSubdir);
  EXPECT_EQ(summary.ownCluster, 9u);
  EXPECT_EQ(summary.highestCluster, 21u);
  // Dot entries count among the short entries: 4.
  EXPECT_EQ(summary.shortCount, 4u);
  // Offset 26 of an entry is its low 16-bit cluster number; B now shares A's cluster 20.
  PutU16(std::span<u8>(sector).subspan(3 * 32), 26, 20);  // B names A's cluster
  EXPECT_FALSE(SummarizeDirSector(ByteView(sector.data(), 512), summary));
}

TEST(FatDirEntries, EachRefusedSectorGivesItsReason) {
  const DirEntry dot = ShortEntry(".          ", 0x10, 9, 0);
  const DirEntry dotdot = ShortEntry("..         ", 0x10, 0, 0);
  DirEntry label = ShortEntry("LABEL      ", 0x08, 0, 0);
  DirEntry longPart{};
  longPart[0] = 0x41;
  // Ordinal 0x41 is part 1 and the last; attribute 0x0F marks a long-name entry, with no short
  // entry after it.
  longPart[11] = 0x0F;
  struct {
    const char* name;
    std::vector<DirEntry> entries;
    FatDirFault expected;
  } cases[] = {
      {"sound", {dot, dotdot, ShortEntry("A       TXT", 0x20, 20, 5)}, FatDirFault::kNone},
      {"two files on one cluster",
       {ShortEntry("A       TXT", 0x20, 20, 5), ShortEntry("B       TXT", 0x20, 20, 5)},
       FatDirFault::kRepeatedCluster},
      {"a label in a subfolder", {dot, dotdot, label}, FatDirFault::kMisplacedLabel},
      {"a file at cluster 1", {ShortEntry("A       TXT", 0x20, 1, 5)}, FatDirFault::kBadCluster},
      {"long-name parts only", {longPart}, FatDirFault::kNoShortEntry},
  };
  for (const auto& c : cases) {
    std::vector<u8> sector(512, 0);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      std::copy(c.entries[i].begin(), c.entries[i].end(), sector.begin() + static_cast<std::ptrdiff_t>(i * 32));
    }
    FatDirSummary summary;
    // Starts as a fault, so the sound case proves SummarizeDirSector sets kNone itself.
    FatDirFault why = FatDirFault::kNoShortEntry;
    // The call must return true exactly when the expected reason is kNone.
    EXPECT_EQ(SummarizeDirSector(ByteView(sector.data(), 512), summary, &why), c.expected == FatDirFault::kNone)
        << c.name;
    EXPECT_EQ(why, c.expected) << c.name << ": " << FatDirFaultText(why);
  }
}

// ---------------------------------------------------------------------------
// The tree walk

TEST(FatWalk, LiveAndDeletedFoldersAreEnteredDotsAreNot) {
  FatVolumeBuilder b("mem:fat-tree", true, 20000);
  // Attribute 0x10 marks a folder; SUB is at cluster 3, GONE at 4.
  const DirEntry sub = ShortEntry("SUB        ", 0x10, 3, 0);
  DirEntry gone = ShortEntry("GONE       ", 0x10, 4, 0);
  gone[0] = 0xE5;
  b.WriteRoot({sub, gone, ShortEntry("ROOT    TXT", 0x20, 5, 10)});
  // Only SUB's cluster is chained; GONE's stays free as a deleted folder's would.
  b.Chain({3});
  b.WriteDir(3, {ShortEntry(".          ", 0x10, 3, 0), ShortEntry("..         ", 0x10, 0, 0),
                 ShortEntry("IN      TXT", 0x20, 6, 20)});
  // The deleted folder's cluster still holds its entries, one of them a deleted file.
  b.WriteDir(4, {ShortEntry(".          ", 0x10, 4, 0), ShortEntry("..         ", 0x10, 0, 0), [] {
                   DirEntry e = ShortEntry("LOST    TXT", 0x20, 7, 30);
                   e[0] = 0xE5;
                   return e;
                 }()});
  PartInfo volume = b.Volume();
  bool walked = false;
  const auto listed = ListVolume(volume, &walked);
  EXPECT_TRUE(walked);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  // Dot entries yield no records; deleted names show "!" for their first character.
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/SUB", "/!ONE", "/ROOT.TXT", "/SUB/IN.TXT", "/!ONE/!OST.TXT"));
}

// A deleted folder whose first cluster is full goes on in the next free
// cluster that reads as more of its entries, past a live folder's cluster and
// a file's; entries past an end mark are kept when they pass the full entry
// test.
TEST(FatWalk, DeletedFolderGoesOnPastTakenClustersAndEntriesPastTheEndMark) {
  FatVolumeBuilder b("mem:fat-deleted-on", true, 20000);
  auto deleted = [](const char* name11, u32 cluster) {
    // Each deleted file has size 100 and cluster 0.
    DirEntry e = ShortEntry(name11, 0x20, cluster, 100);
    e[0] = 0xE5;
    return e;
  };
  DirEntry gone = ShortEntry("GONE       ", 0x10, 3, 0);
  gone[0] = 0xE5;
  DirEntry badPastEnd = ShortEntry("BADDATE TXT", 0x20, 41, 1);
  PutU16(badPastEnd, 24, 0x59A1);  // month 13
  // Root: deleted GONE, live LIVE, then a zero entry that ends the folder, then two entries past
  // it.
  b.WriteRoot(
      {gone, ShortEntry("LIVE       ", 0x10, 4, 0), DirEntry{}, ShortEntry("PAST    TXT", 0x20, 40, 1), badPastEnd});
  // Cluster 3: the deleted folder's first cluster, full; 4: a live folder made
  // after it; 5: a file's; 6: more of the deleted folder.
  std::vector<DirEntry> first{ShortEntry(".          ", 0x10, 3, 0), ShortEntry("..         ", 0x10, 0, 0)};
  // 2 dots and 14 files fill the 16 entries of a one-sector cluster.
  for (int i = 0; i < 14; ++i) first.push_back(deleted(("A" + std::to_string(10 + i) + "     TXT").c_str(), 0));
  b.WriteDir(3, first);
  b.Chain({4});
  b.WriteDir(4, {ShortEntry(".          ", 0x10, 4, 0), ShortEntry("..         ", 0x10, 0, 0),
                 ShortEntry("IN      TXT", 0x20, 30, 5)});
  b.Chain({5});
  // Cluster 6 is left free so it can read as more of GONE; the chained 4 and 5 are passed over.
  b.WriteDir(6, {deleted("B90     TXT", 0), deleted("B91     TXT", 0)});
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  EXPECT_THAT(paths, ::testing::Contains("/!ONE/!10.TXT"));
  EXPECT_THAT(paths, ::testing::Contains("/!ONE/!23.TXT"));
  EXPECT_THAT(paths, ::testing::Contains("/!ONE/!90.TXT"));
  EXPECT_THAT(paths, ::testing::Contains("/!ONE/!91.TXT"));
  EXPECT_THAT(paths, ::testing::Contains("/LIVE/IN.TXT"));
  EXPECT_THAT(paths, ::testing::Contains("/PAST.TXT"));
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains("/BADDATE.TXT")));
  std::size_t underGone = 0;
  for (const std::string& p : paths) underGone += p.starts_with("/!ONE/") ? 1 : 0;
  EXPECT_EQ(underGone, 16u);  // 14 in its first cluster, 2 in cluster 6
  // GONE and LIVE, 16 under GONE, LIVE/IN.TXT and PAST.TXT; BADDATE is dropped.
  EXPECT_EQ(paths.size(), 2u + 16u + 1u + 1u);
}

// What a walk remembers belongs to its run: a second run lists the volume
// whole however many listed it before; within one run a directory cluster is
// read once, so listing the same volume again adds nothing below its root.
TEST(FatWalk, EachRunRemembersOnlyItsOwnClusters) {
  FatVolumeBuilder b("mem:fat-runs", true, 20000);
  b.WriteRoot({ShortEntry("SUB        ", 0x10, 3, 0), ShortEntry("ROOT    TXT", 0x20, 5, 10)});
  b.Chain({3});
  b.WriteDir(3, {ShortEntry(".          ", 0x10, 3, 0), ShortEntry("..         ", 0x10, 0, 0),
                 ShortEntry("IN      TXT", 0x20, 6, 20)});
  PartInfo volume = b.Volume();
  DevHandle dev;
  ASSERT_TRUE(OpenPartDev(volume, dev));
  ScanStateCell state{kScanRunning};
  FatWalkState first;
  FatWalkState second;
  // Each listing gets a fresh table but reuses the open device and scan state; only the walk state
  // differs between runs.
  auto listInto = [&](FatWalkState& walk) {
    volume.FileTable = std::make_shared<FoundFileTable>();
    const bool walked = ListFatVolume(state, dev, volume, walk);
    std::vector<std::string> names;
    for (u32 id = kRootId + 1; id < volume.FileTable->nextId; ++id) {
      const FoundFileInfo* rec = GetFileRecordRaw(*volume.FileTable, id, false);
      if (rec && rec->id != kRootId) names.push_back(ToUtf8(rec->name.view()));
    }
    return std::make_pair(walked, names);
  };
  const auto once = listInto(first);
  EXPECT_TRUE(once.first);
  EXPECT_THAT(once.second, ::testing::IsSupersetOf({"SUB", "ROOT.TXT", "IN.TXT"}));
  // A separate FatWalkState lists exactly what the first run did, with the same result.
  EXPECT_EQ(listInto(second), once);
  const auto again = listInto(first);
  // Reusing first: SUB's cluster 3 was already read in that run, so the walk reports false and
  // IN.TXT is not listed again.
  EXPECT_FALSE(again.first);
  EXPECT_THAT(again.second, ::testing::Not(::testing::Contains("IN.TXT")));
  CloseDev(dev);
}

TEST(FatWalk, CyclesAndChainsEndCleanly) {
  FatVolumeBuilder b("mem:fat-cycles", true, 20000);
  // /A (cluster 3) holds B (cluster 4) whose entry C points back at A; the
  // root's chain loops 2 -> 9 -> 2.
  // The root's first cluster is full, so its listing goes on into cluster 9.
  std::vector<DirEntry> rootEntries{ShortEntry("A          ", 0x10, 3, 0)};
  // 15 files after A fill the root's one-sector first cluster.
  for (int i = 1; i < 16; ++i) {
    const std::string name = "F" + std::to_string(10 + i) + "     TXT";
    rootEntries.push_back(ShortEntry(name.c_str(), 0x20, 0, 0));
  }
  b.WriteRoot(rootEntries);
  // Cluster 2, the root's first, chains to 9 and 9 back to 2; each is read once.
  b.SetFat(2, 9);
  b.SetFat(9, 2);
  b.WriteDir(9, {ShortEntry("R2      TXT", 0x20, 20, 1)});
  b.Chain({3});
  b.Chain({4});
  b.WriteDir(3, {ShortEntry(".          ", 0x10, 3, 0), ShortEntry("..         ", 0x10, 0, 0),
                 ShortEntry("B          ", 0x10, 4, 0)});
  // C's cluster 3 is A's, the folder holding B: C is listed but not entered again.
  b.WriteDir(4, {ShortEntry(".          ", 0x10, 4, 0), ShortEntry("..         ", 0x10, 3, 0),
                 ShortEntry("C          ", 0x10, 3, 0), ShortEntry("F       TXT", 0x20, 21, 1)});
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  // A, A/B, A/B/C, A/B/F.TXT, 15 files in the root and R2.TXT from cluster 9.
  EXPECT_EQ(paths.size(), 4u + 16u);
  for (const char* p : {"/A", "/R2.TXT", "/A/B", "/A/B/C", "/A/B/F.TXT", "/F25.TXT"}) {
    EXPECT_THAT(paths, ::testing::Contains(p));
  }
}

TEST(FatWalk, DeepNestingUsesNoCallStack) {
  // 3000 folders each inside the previous: far deeper than any recursion
  // would survive under the sanitizers; the walk stops entering at its cap.
  constexpr u32 kDepth = 3000;
  FatVolumeBuilder b("mem:fat-deep", true, 20000);
  b.WriteRoot({ShortEntry("D          ", 0x10, 3, 0)});
  for (u32 i = 0; i < kDepth; ++i) {
    // Folder i sits at cluster 3 + i and names the next at c + 1; the last D points at an
    // unwritten cluster.
    const u32 c = 3 + i;
    b.Chain({c});
    b.WriteDir(c, {ShortEntry(".          ", 0x10, c, 0), ShortEntry("..         ", 0x10, c - 1, 0),
                   ShortEntry("D          ", 0x10, c + 1, 0)});
  }
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  // kMaxFatDirDepth + 1 records, far short of the 3001 D entries on disk.
  EXPECT_EQ(listed.size(), kMaxFatDirDepth + 1);
}

TEST(FatWalk, SubfolderOverwrittenByDataHasNoChildrenAndDamagedRootKeepsItsHead) {
  FatVolumeBuilder b("mem:fat-overwritten", true, 20000);
  b.WriteRoot({ShortEntry("SUB        ", 0x10, 3, 0), ShortEntry("OK      TXT", 0x20, 20, 1),
               ShortEntry("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 0x20, 21, 1)});
  b.Chain({3});
  testing::Sector& data = b.disk().At(b.ClusterLba(3));
  // Cluster 3 is chained but filled with ordinary bytes, so it does not read as a directory and
  // SUB gets no children.
  for (std::size_t i = 0; i < 512; ++i) data[i] = static_cast<u8>(0x30 + i % 50);
  PartInfo volume = b.Volume();
  bool walked = false;
  const auto listed = ListVolume(volume, &walked);
  EXPECT_TRUE(walked);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/SUB", "/OK.TXT"));
}

TEST(FatWalk, FoundFolderRepairOfTheRoot) {
  FatVolumeBuilder b("mem:fat-found", true, 20000);
  DirEntry junk{};
  // An entry of all 0x2A bytes: the root listing ends there, so AFTER.TXT past it is not listed.
  junk.fill(0x2A);
  b.WriteRoot({ShortEntry("FOUND   000", 0x10, 3, 0), ShortEntry("KEPT    TXT", 0x20, 20, 1), junk,
               ShortEntry("AFTER   TXT", 0x20, 21, 1)});
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  // FOUND.000's cluster is neither chained nor written, and only the folder itself appears.
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/FOUND.000", "/KEPT.TXT"));
}

TEST(FatWalk, Fat16FixedRootAndStopRequest) {
  // false builds FAT16, whose root is a fixed area rather than a cluster chain.
  FatVolumeBuilder b("mem:fat16-root", false, 40000, 4);
  // The label is read by ReadFatVolumeLabel but not listed.
  b.WriteRoot({ShortEntry("VOL16      ", 0x08, 0, 0), ShortEntry("DIR        ", 0x10, 3, 0),
               ShortEntry("FILE    BIN", 0x20, 4, 5000)});
  b.Chain({3});
  b.WriteDir(3, {ShortEntry(".          ", 0x10, 3, 0), ShortEntry("..         ", 0x10, 0, 0),
                 ShortEntry("X       TXT", 0x20, 9, 1)});
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  std::vector<std::string> paths;
  for (const auto& l : listed) paths.push_back(l.path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/DIR", "/FILE.BIN", "/DIR/X.TXT"));
  const Listed* file = Find(listed, "/FILE.BIN");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, 5000u);
  // The listed cluster is the entry's first cluster as written, 4.
  EXPECT_EQ(file->cluster, 4u);

  DevHandle dev;
  ASSERT_TRUE(OpenPartDev(volume, dev));
  EXPECT_TRUE(ReadFatVolumeLabel(dev, volume));
  EXPECT_EQ(volume.VolumeLabel, u"VOL16");
  PartInfo made;
  // Builds a fresh PartInfo from the boot sector at sector 0 and the same sector count.
  MakeFatPartInfo(PartInfo{}, dev, volume.Boot(), 0, volume.SectorCount, made);
  EXPECT_EQ(made.FsKind, FileSystemKind::kFat16);
  EXPECT_EQ(made.VolumeLabel, u"VOL16");
  EXPECT_GT(made.FreeSectors, 0u);
  EXPECT_LT(made.FreeSectors, made.SectorCount);

  volume.FileTable = std::make_shared<FoundFileTable>();
  // The state cell is shared with the walk; starting it stopped must end ListFatVolume with false.
  ScanStateCell stopped{kScanStopped};
  EXPECT_FALSE(ListFatVolume(stopped, dev, volume));
  CloseDev(dev);
}

}  // namespace
}  // namespace solvane
