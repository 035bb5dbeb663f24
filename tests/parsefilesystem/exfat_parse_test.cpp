// exFAT parsing over small volumes written by hand: one fault each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "catalogue/records.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/exfatentries.h"
#include "parsefilesystem/parsefat/exfatfrags.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using Entry = std::array<u8, 32>;
using Sector = testing::Sector;

// Sector offsets of the FAT and the cluster heap, and the cluster that holds the root directory,
// all written into the boot sector by the builder.
constexpr u32 kFatOffset = 128;
constexpr u32 kHeapOffset = 256;
constexpr u32 kRootCluster = 4;

// Type 0x85 is the live file entry and 0x05 the same entry with its in-use bit cleared; byte 1
// counts the secondary entries. Attribute 0x10 marks a folder and 0x20 a file, and the same time
// and date go into both stamps at 8/10 and 12/14.
Entry FileEntry(bool live, u8 secondaries, bool dir, u16 date = 0x5821, u16 time = 0x5000) {
  Entry e{};
  e[0] = live ? 0x85 : 0x05;
  e[1] = secondaries;
  PutU16(e, 4, dir ? 0x10 : 0x20);
  PutU16(e, 8, time);
  PutU16(e, 10, date);
  PutU16(e, 12, time);
  PutU16(e, 14, date);
  return e;
}
// Flags 1 is the default; flags 3 also sets the no-FAT-chain bit used for the contiguous file
// below. The name length goes in byte 3, and the same length is written as both valid data length
// (8) and data length (24).
Entry StreamEntry(bool live, u8 flags, u64 length, u32 cluster, u8 nameLength = 0) {
  Entry e{};
  e[0] = live ? 0xC0 : 0x40;
  e[1] = flags;
  e[3] = nameLength;
  PutU64(e, 8, length);
  PutU32(e, 20, cluster);
  PutU64(e, 24, length);
  return e;
}
// Each name entry holds 15 UTF-16 characters from byte 2; the out.empty() test gives an empty name
// one entry all the same. Example: 300 characters give 20 entries.
std::vector<Entry> NameEntries(bool live, const std::u16string& name) {
  std::vector<Entry> out;
  for (std::size_t at = 0; at < name.size() || out.empty(); at += 15) {
    Entry e{};
    e[0] = live ? 0xC1 : 0x41;
    for (std::size_t k = 0; k < 15 && at + k < name.size(); ++k) PutU16(e, 2 + 2 * k, name[at + k]);
    out.push_back(e);
  }
  return out;
}
// A whole entry set.
std::vector<Entry> Set(bool live, const std::u16string& name, bool dir, u64 length, u32 cluster, u8 flags = 1) {
  // The file entry's secondary count is the stream plus the name entries, and the stream's name
  // length is capped at 255: a 300-character name gives 21 secondaries and a length of 255.
  auto names = NameEntries(live, name);
  std::vector<Entry> out{
      FileEntry(live, static_cast<u8>(1 + names.size()), dir),
      StreamEntry(live, flags, length, cluster, static_cast<u8>(std::min<std::size_t>(name.size(), 255)))};
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

// Builds a sparse exFAT disk in memory with 8-sector clusters; sectors that are never written stay
// absent.
class ExfatVolumeBuilder {
 public:
  // 8 sectors a cluster (4 KiB).
  ExfatVolumeBuilder(std::string path, u32 clusters)
      : path_(std::move(path)), disk_(std::make_shared<testing::SparseDisk>()) {
    // Example with 512 clusters: 256 + 4096 = 4352 sectors, and a FAT of (2048 + 511)/512 + 1 = 5
    // sectors.
    disk_->sectorCount = kHeapOffset + static_cast<u64>(clusters) * 8;
    Sector& boot = disk_->At(0);
    boot = testing::ExfatBoot(disk_->sectorCount);
    PutU32(boot, 80, kFatOffset);
    PutU32(boot, 84, (clusters * 4 + 511) / 512 + 1);
    PutU32(boot, 88, kHeapOffset);
    PutU32(boot, 92, clusters);
    PutU32(boot, 96, kRootCluster);
    // FAT entries 0 and 1 hold the reserved values, and the root's single cluster is marked end of
    // chain.
    SetFat(0, 0xFFFFFFF8);
    SetFat(1, 0xFFFFFFFF);
    SetFat(kRootCluster, 0xFFFFFFFF);
    // The disk is registered under path_, the same path Volume() puts in DevicePath.
    testing::Register(path_, disk_);
  }
  // Cluster numbering starts at 2, at the heap offset: cluster 4 is sector 256 + 16 = 272.
  u64 ClusterLba(u32 c) const { return kHeapOffset + static_cast<u64>(c - 2) * 8; }
  // 128 four-byte entries fit in a FAT sector: cluster 130 is at sector 129, byte 8.
  void SetFat(u32 c, u32 value) { PutU32(disk_->At(kFatOffset + c / 128), (c % 128) * 4, value); }
  // Writes 16 entries a sector, straight on from the cluster's first sector, without following the
  // FAT.
  void WriteDir(u32 cluster, const std::vector<Entry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Sector& s = disk_->At(ClusterLba(cluster) + i / 16);
      std::copy(entries[i].begin(), entries[i].end(), s.begin() + static_cast<std::ptrdiff_t>((i % 16) * 32));
    }
  }
  // The root with its label, bitmap (at cluster 2) and up-case entries first.
  void WriteRoot(std::vector<Entry> entries, u64 bitmapBytes = 0) {
    Entry label{};
    label[0] = 0x83;
    label[1] = 4;
    for (int i = 0; i < 4; ++i) PutU16(label, 2 + 2 * i, u"TEST"[i]);
    Entry bitmap{};
    bitmap[0] = 0x81;
    PutU32(bitmap, 20, 2);
    // The default bitmap length is one bit for every 8 sectors of the whole disk, rounded up to
    // bytes: 4352 sectors give 68 bytes.
    PutU64(bitmap, 24, bitmapBytes ? bitmapBytes : (disk_->sectorCount / 8 + 7) / 8);
    Entry upcase{};
    upcase[0] = 0x82;
    // The three volume entries go ahead of the caller's entries.
    entries.insert(entries.begin(), {label, bitmap, upcase});
    WriteDir(kRootCluster, entries);
  }
  testing::SparseDisk& disk() { return *disk_; }
  PartInfo Volume() const {
    PartInfo v;
    v.DevicePath = path_;
    v.SectorCount = v.DevSectors = disk_->sectorCount;
    v.FsKind = FileSystemKind::kExfat;
    v.DevKind = DeviceKind::kPartition;
    const Sector& boot = disk_->sectors.at(0);
    std::copy(boot.begin(), boot.end(), v.BootSector.begin());
    return v;
  }

 private:
  std::string path_;
  std::shared_ptr<testing::SparseDisk> disk_;
};

struct Listed {
  std::string path;
  u16 flags = 0;
  u64 size = 0;
  u32 id = 0;
};
// A fresh file table is made for each call. Records from kRootId + 1 up to nextId are gathered,
// skipping absent ids; each path is built by following parent ids up to the root, and the seen set
// stops the climb if parents form a cycle.
std::vector<Listed> ListVolume(PartInfo& volume, bool* walked = nullptr) {
  volume.FileTable = std::make_shared<FoundFileTable>();
  DevHandle dev;
  EXPECT_TRUE(OpenPartDev(volume, dev));
  ScanStateCell state{kScanRunning};
  const bool ok = ListExfatVolume(state, dev, volume);
  if (walked) *walked = ok;
  CloseDev(dev);
  std::vector<Listed> out;
  const FoundFileTable& table = *volume.FileTable;
  for (u32 id = kRootId + 1; id < table.nextId; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec) continue;
    std::string path;
    std::set<u32> seen;
    for (const FoundFileInfo* r = rec; r && r->id != kRootId && seen.insert(r->id).second;
         r = GetFileRecordRaw(table, r->parentId, false)) {
      path = "/" + ToUtf8(r->name.view()) + path;
    }
    out.push_back({path, rec->flags, rec->size, id});
  }
  return out;
}
std::vector<std::string> Paths(const std::vector<Listed>& listed) {
  std::vector<std::string> out;
  for (const auto& l : listed) out.push_back(l.path);
  return out;
}
// Returns the first entry with that path, or null.
const Listed* Find(const std::vector<Listed>& list, const std::string& path) {
  for (const auto& l : list) {
    if (l.path == path) return &l;
  }
  return nullptr;
}

// The fold expression appends each part in argument order.
template <class... Parts>
std::vector<Entry> Join(const Parts&... parts) {
  std::vector<Entry> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(ExfatEntries, LiveDeletedLongNamesAndTheLabel) {
  ExfatVolumeBuilder b("mem:exfat-sets", 512);
  const std::u16string longName(300, u'n');
  b.WriteRoot(Join(Set(true, u"Живой файл.txt", false, 5000, 10),
                   Set(false, u"deleted file name.jpg", false, 70000, 20), Set(true, longName, false, 1, 30),
                   Set(true, u"Folder", true, 4096, 40)));
  b.SetFat(40, 0xFFFFFFFF);
  b.WriteDir(40, Join(Set(true, u"inside.txt", false, 12, 41)));
  PartInfo volume = b.Volume();
  bool walked = false;
  const auto listed = ListVolume(volume, &walked);
  EXPECT_TRUE(walked);
  const Listed* live = Find(listed, "/Живой файл.txt");
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live->flags & kFlagInUse, 0);
  EXPECT_EQ(live->size, 5000u);
  const Listed* gone = Find(listed, "/deleted file name.jpg");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->flags & kFlagInUse, 0);
  EXPECT_EQ(gone->size, 70000u);
  // 300 characters: cut to the whole parts below 260 (17 parts, 255 characters).
  const Listed* cut = Find(listed, "/" + std::string(255, 'n'));
  EXPECT_NE(cut, nullptr);
  EXPECT_NE(Find(listed, "/Folder/inside.txt"), nullptr);
  // Five records are expected: the live, deleted and cut names, Folder, and its file.
  EXPECT_EQ(listed.size(), 5u);

  DevHandle dev;
  ASSERT_TRUE(OpenPartDev(volume, dev));
  PartInfo made;
  // Building a part info from the boot sector reads the volume label from the root, "TEST" as
  // WriteRoot writes it.
  MakeExfatPartInfo(PartInfo{}, dev, volume.Boot(), 0, volume.SectorCount, made);
  EXPECT_EQ(made.FsKind, FileSystemKind::kExfat);
  EXPECT_EQ(made.VolumeLabel, u"TEST");
  CloseDev(dev);
}

TEST(ExfatEntries, SectorAndLabelTests) {
  auto sectorOf = [](const std::vector<Entry>& entries) {
    std::vector<u8> s(512, 0);
    for (std::size_t i = 0; i < entries.size() && i < 16; ++i)
      std::copy(entries[i].begin(), entries[i].end(), s.begin() + i * 32);
    return s;
  };
  auto good = sectorOf(Set(true, u"a.txt", false, 1, 5));
  EXPECT_TRUE(IsExfatDirSector(ByteView(good.data(), 512), 0));
  auto swapped = Set(true, u"a.txt", false, 1, 5);
  std::swap(swapped[0], swapped[1]);  // the stream extension before its file entry
  auto bad = sectorOf(swapped);
  EXPECT_FALSE(IsExfatDirSector(ByteView(bad.data(), 512), 0));

  Entry label{};
  label[0] = 0x83;
  label[1] = 11;
  // Eleven 'A' characters fill bytes 2..23.
  for (int i = 0; i < 11; ++i) PutU16(label, 2 + 2 * i, 'A');
  EXPECT_TRUE(IsExfatLabelEntry(ByteView(label.data(), 32)));
  label[2 + 22] = 1;  // a byte after the eleventh character
  EXPECT_FALSE(IsExfatLabelEntry(ByteView(label.data(), 32)));
}

TEST(ExfatEntries, EachRefusedSectorGivesItsReason) {
  auto sectorOf = [](const std::vector<Entry>& entries) {
    std::vector<u8> s(512, 0);
    for (std::size_t i = 0; i < entries.size() && i < 16; ++i) {
      std::copy(entries[i].begin(), entries[i].end(), s.begin() + static_cast<std::ptrdiff_t>(i * 32));
    }
    return s;
  };
  auto join = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Entry> good = Set(true, u"a.txt", false, 1, 5);
  std::vector<Entry> swapped = good;
  std::swap(swapped[1], swapped[2]);  // the name before the stream extension
  std::vector<Entry> streamFirst = good;
  std::swap(streamFirst[0], streamFirst[1]);
  Entry badLabel{};
  badLabel[0] = 0x83;
  badLabel[1] = 20;
  Entry unknown{};
  unknown[0] = 0x99;
  std::vector<Entry> open = good;
  open[0][1] = 5;  // the set wants more entries than follow
  struct {
    const char* name;
    std::vector<Entry> entries;
    std::size_t bytes;
    ExfatDirFault expected;
  } cases[] = {
      {"sound", good, 512, ExfatDirFault::kNone},
      {"short", good, 100, ExfatDirFault::kTooShort},
      {"bad label", join({badLabel}, good), 512, ExfatDirFault::kBadLabel},
      {"a file inside a set", join({good[0]}, good), 512, ExfatDirFault::kSetInterrupted},
      {"a set of one entry", {FileEntry(true, 1, false), good[1]}, 512, ExfatDirFault::kSetTooShort},
      {"name before stream", swapped, 512, ExfatDirFault::kNameBeforeStream},
      {"two streams", join(good, {good[0], good[1], good[1]}), 512, ExfatDirFault::kStreamOutOfPlace},
      {"unknown type", join(good, {unknown}), 512, ExfatDirFault::kOtherType},
      {"set left open", open, 512, ExfatDirFault::kNoCompleteSet},
  };
  for (const auto& c : cases) {
    const std::vector<u8> sector = sectorOf(c.entries);
    // why starts at a fault, so the "sound" case also proves that the check writes kNone.
    ExfatDirFault why = ExfatDirFault::kOtherType;
    EXPECT_EQ(IsExfatDirSector(ByteView(sector.data(), c.bytes), 0, &why), c.expected == ExfatDirFault::kNone)
        << c.name;
    EXPECT_EQ(why, c.expected) << c.name << ": " << ExfatDirFaultText(why);
  }
}

TEST(ExfatFrags, NoFatChainIsContiguousAndChainsEndAtLoops) {
  ExfatVolumeBuilder b("mem:exfat-frags", 512);
  b.WriteRoot(Join(Set(true, u"contiguous.bin", false, 3 * 4096, 50, 3), Set(true, u"chained.bin", false, 3 * 4096, 60),
                   Set(true, u"looping.bin", false, 100 * 4096, 70)));
  b.SetFat(50, 99);  // ignored: stored without a chain
  b.SetFat(60, 64);
  b.SetFat(64, 65);
  b.SetFat(65, 0xFFFFFFFF);
  b.SetFat(70, 71);
  b.SetFat(71, 70);
  // Bitmap bits for the chains' clusters (every cluster marked used).
  for (u32 s = 0; s < 1; ++s) b.disk().At(b.ClusterLba(2) + s).fill(0xFF);
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  auto frags = [&](const std::string& path) {
    const Listed* l = Find(listed, path);
    EXPECT_NE(l, nullptr) << path;
    std::vector<ReadSegment> out;
    if (l) GetExfatFileFrags(volume, *GetFileRecordRaw(volume, l->id, false), out);
    return out;
  };
  auto c = frags("/contiguous.bin");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].startLba, b.ClusterLba(50));
  // Three 4096-byte clusters from cluster 50 are 24 sectors in one run; the FAT value at 50 plays
  // no part.
  EXPECT_EQ(c[0].sectorCount, 24u);
  auto ch = frags("/chained.bin");
  ASSERT_EQ(ch.size(), 2u);
  // 60 stands alone, and 64 to 65 are adjacent, so the chain gives two runs: 8 sectors, then 16.
  EXPECT_EQ(ch[1].startLba, b.ClusterLba(64));
  EXPECT_EQ(ch[1].sectorCount, 16u);
  auto loop = frags("/looping.bin");
  u64 sectors = 0;
  for (const auto& s : loop) sectors += s.sectorCount;
  // The 70/71 loop is cut after its two clusters, 16 sectors, even though the size claims 100
  // clusters.
  EXPECT_EQ(sectors, 16u);
}

TEST(ExfatWalk, CyclesRunawaySetsAndOutsideClustersEndCleanly) {
  ExfatVolumeBuilder b("mem:exfat-bad", 512);
  // The root's chain loops onto itself; a folder names the root's cluster; a
  // folder's stream lies outside the volume; a set claims more secondary
  // entries than the folder holds (it still names its file: its stream and
  // name came before the folder's end); a directory size of 2^62.
  b.SetFat(kRootCluster, kRootCluster);
  b.WriteRoot(Join(Set(true, u"Loop", true, 4096, kRootCluster), Set(true, u"Outside", true, 4096, 0x7FFFFFF0),
                   Set(true, u"Huge", true, 1ull << 62, 80), Set(true, u"ok.txt", false, 3, 90)));
  b.SetFat(80, 81);
  b.SetFat(81, 80);
  // The set claims 200 secondaries, but only a stream and one name entry follow it.
  std::vector<Entry> runaway{FileEntry(true, 200, false), StreamEntry(true, 1, 10, 95)};
  auto names = NameEntries(true, u"runaway");
  runaway.insert(runaway.end(), names.begin(), names.end());
  b.WriteDir(80, Join(Set(true, u"in huge.txt", false, 1, 96), runaway));
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  // Only the listed folder entries appear from Loop and Outside; of Huge's looping clusters, only
  // the two files written there appear.
  EXPECT_THAT(Paths(listed), ::testing::UnorderedElementsAre("/Loop", "/Outside", "/Huge", "/ok.txt",
                                                             "/Huge/in huge.txt", "/Huge/runaway"));
}

// A set with its checksum written in, as a file system writes it (over the
// live form of the set).
std::vector<Entry> Summed(std::vector<Entry> set) {
  std::vector<u8> bytes;
  for (Entry e : set) {
    // The checksum is taken over the live form: the in-use bit is set on every type byte, so
    // clearing it later leaves the written sum valid for the deleted set.
    e[0] |= 0x80;
    bytes.insert(bytes.end(), e.begin(), e.end());
  }
  // The sum goes into bytes 2..3 of the file entry, which are still zero when the sum is taken.
  PutU16(set[0], 2, ExfatSetChecksum(ByteView(bytes.data(), bytes.size())));
  return set;
}

// Sets a folder still holds past an end mark are kept when their checksum
// holds (live or deleted); sets cut short by another primary entry, by an end
// mark or by the folder's end keep the name they have; a secondary entry of
// an unknown type counts in its set; a name is as long as its stream
// extension says.
TEST(ExfatEntries, SetsPastTheEndMarkCutSetsAndNameLengths) {
  ExfatVolumeBuilder b("mem:exfat-odd-sets", 512);
  // Secondary count 5 for a stream and one name: cut by the next set.
  std::vector<Entry> cutByNext = Set(true, u"cut by next.txt", false, 10, 20);
  // "cut by next.txt" is 15 characters, one name entry, so the set really has 2 secondaries; 5
  // runs it into "with unknown.txt".
  cutByNext[0][1] = 5;
  // An unknown secondary (0xD0) between the name entries and the end of the
  // set.
  std::vector<Entry> unknown = Set(true, u"with unknown.txt", false, 10, 21);
  // One more secondary is counted, to take in the 0xD0 entry pushed next.
  unknown[0][1] = static_cast<u8>(unknown[0][1] + 1);
  Entry odd{};
  odd[0] = 0xD0;
  unknown.push_back(odd);
  // The stream says 11 characters; the name entries hold 29.
  std::vector<Entry> longer = Set(true, u"name_11_ch_left_over_chars", false, 10, 22);
  longer[1][3] = 11;
  // Cut by the end mark.
  std::vector<Entry> cutByEnd = Set(true, u"cut by end.txt", false, 10, 23);
  // Two secondaries exist; 4 runs the set into the three zeroed entries, whose zero type byte is
  // the end mark.
  cutByEnd[0][1] = 4;
  // Past the end mark: a live and a deleted set with their checksums, a set
  // whose checksum does not hold, a stream and name without their file entry.
  const std::vector<Entry> pastLive = Summed(Set(true, u"past live.txt", false, 10, 24));
  std::vector<Entry> pastDeleted = Summed(Set(true, u"past deleted.txt", false, 10, 25));
  for (Entry& e : pastDeleted) e[0] &= 0x7F;
  std::vector<Entry> pastBad = Summed(Set(true, u"past bad.txt", false, 10, 26));
  // One bit of a name character is flipped, so the checksum no longer holds and the set is
  // dropped.
  pastBad[2][2] ^= 1;
  std::vector<Entry> orphan = Set(true, u"orphan.txt", false, 10, 27);
  // Only the stream and name entries are left, with no file entry before them.
  orphan.erase(orphan.begin());
  b.WriteRoot(Join(cutByNext, unknown, longer, Set(true, u"after.txt", false, 10, 28), cutByEnd,
                   std::vector<Entry>(3, Entry{}), pastLive, pastDeleted, pastBad, orphan));
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  // pastBad and orphan must not appear; "/name_11_ch_" shows the stream's name length of 11
  // winning over the name entries.
  EXPECT_THAT(Paths(listed),
              ::testing::UnorderedElementsAre("/cut by next.txt", "/with unknown.txt", "/name_11_ch_", "/after.txt",
                                              "/cut by end.txt", "/past live.txt", "/past deleted.txt"));
  const Listed* live = Find(listed, "/past live.txt");
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live->flags & kFlagInUse, 0);
  EXPECT_EQ(live->size, 10u);
  const Listed* gone = Find(listed, "/past deleted.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->flags & kFlagInUse, 0);
}

TEST(ExfatWalk, DeepNestingUsesNoCallStack) {
  // 1500 nested folders named "d", each the only entry of its own single cluster, 10 onward.
  constexpr u32 kDepth = 1500;
  ExfatVolumeBuilder b("mem:exfat-deep", 2000);
  b.WriteRoot(Set(true, u"d", true, 4096, 10));
  for (u32 i = 0; i < kDepth; ++i) {
    b.SetFat(10 + i, 0xFFFFFFFF);
    b.WriteDir(10 + i, Set(true, u"d", true, 4096, 11 + i));
  }
  PartInfo volume = b.Volume();
  const auto listed = ListVolume(volume);
  // The walk stops at kMaxExfatDirDepth levels below the root folder, so exactly one more record
  // than that is listed.
  EXPECT_EQ(listed.size(), kMaxExfatDirDepth + 1);
}

TEST(ExfatWalk, BitmapNeverLargerThanTheVolumeNeeds) {
  ExfatVolumeBuilder b("mem:exfat-bitmap", 512);
  // The bitmap entry claims 0x10000000 bytes.
  b.WriteRoot(Set(true, u"a.txt", false, 1, 10), 0x10000000);
  PartInfo volume = b.Volume();
  ListVolume(volume);
  ASSERT_TRUE(volume.AllocBitmap);
  // The bitmap read must not go past one bit per cluster: 512 clusters give 64 bytes.
  EXPECT_LE(volume.AllocBitmap->size(), (512u + 7) / 8);
  ASSERT_TRUE(volume.FatTable);
  // The FAT table held must not go past 4 bytes for each of the 512 clusters plus the 2 reserved
  // entries, rounded up by at most one sector.
  EXPECT_LE(volume.FatTable->size(), (512u + 2) * 4 + 511);
}

}  // namespace
}  // namespace solvane
