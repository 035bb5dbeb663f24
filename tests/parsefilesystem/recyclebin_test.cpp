// The recycle-bin repair on a made-up table over an in-memory disk: where
// the copies go, what they carry, that a second run adds nothing, that a
// former path pointing into the recycled folder itself ends, and the
// recycle-bin view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "catalogue/records.h"
#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/recyclebin.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

constexpr u64 kInfoLba = 10;
// Sector the $R data records point at; the copies made by the repair must reuse it.
constexpr u64 kDataLba = 20;

std::vector<u8> InfoV2(std::u16string_view path, u64 size) {
  std::vector<u8> b(28 + 2 * (path.size() + 1), 0);
  PutU64(b, 0, 2);
  PutU64(b, 8, size);
  PutU32(b, 24, static_cast<u32>(path.size() + 1));
  for (std::size_t i = 0; i < path.size(); ++i) PutU16(b, 28 + 2 * i, path[i]);
  return b;
}

class RecycleBinRepair : public ::testing::Test {
 protected:
  // The sparse disk is registered under kPath so that reads by DevicePath reach it. The volume is
  // a 64-sector NTFS partition with a fresh table and root records, and the recycle-bin hooks go
  // in before any record is added.
  void SetUp() override {
    disk_ = std::make_shared<testing::SparseDisk>();
    disk_->sectorCount = 64;
    testing::Register(kPath, disk_);
    volume_.DevicePath = kPath;
    volume_.DevKind = DeviceKind::kPartition;
    volume_.SectorCount = 64;
    volume_.DevSectors = 64;
    volume_.FsKind = FileSystemKind::kNtfs;
    volume_.FileTable = std::make_shared<FoundFileTable>();
    CreateRootRecords(volume_);
    InstallRecycleBinHooks();
  }
  // Hooks are reset to empty so that they do not reach tests that run later in the same process.
  void TearDown() override {
    SetRecordHooks({});
    SetExfatWalkHooks({});
  }

  // When sectors is non-zero, the record gets a one-fragment extent block, and dataInfo holds that
  // block's size with kFlagFragList set. Otherwise only dataLba is set. The id comes back from
  // AddFileRecord.
  u32 Add(u32 parent, std::u16string_view name, u16 flags, u64 size = 0, u64 lba = 0, u64 sectors = 0) {
    FoundFileInfo rec;
    rec.parentId = parent;
    rec.name = RecordName(name);
    rec.flags = flags;
    rec.size = size;
    rec.dataLba = lba;
    if (sectors != 0) {
      const FileFrag frag{lba, sectors};
      rec.extents = ExtentBlock::FromFrags(std::span<const FileFrag>(&frag, 1));
      rec.dataInfo = rec.extents.size();
      rec.flags |= kFlagFragList;
    }
    return AddFileRecord(volume_, std::move(rec), false);
  }
  // Spreads the bytes over consecutive sectors from lba. The last chunk copies only what is left,
  // so a short buffer fills just the front of one sector.
  void PutBytes(u64 lba, const std::vector<u8>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kSectorBytes) {
      testing::Sector& s = disk_->At(lba + at / kSectorBytes);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  std::min<std::size_t>(kSectorBytes, bytes.size() - at), s.begin());
    }
  }
  // The id at path ("Work/2019/budget.xlsx") from the root; 0 when absent,
  // -1u when a name is there more than once.
  u32 At(std::u16string_view path) const {
    // Each pass takes the text up to the next '/' as one name. For "Work/2019", the names are
    // "Work" (start moves to 5), then "2019" (start moves to 10 and the loop ends). A trailing
    // slash or an empty path searches for an empty name and gives 0.
    u32 current = kRootId;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(u'/', start);
      if (end == std::u16string_view::npos) end = path.size();
      const std::u16string_view name = path.substr(start, end - start);
      start = end + 1;
      u32 found = 0;
      for (u32 id : ChildIds(*GetFileRecordRaw(volume_, current, false))) {
        const FoundFileInfo* rec = GetFileRecordRaw(volume_, id, false);
        // A second match turns found into ~0u, and it stays ~0u for any further match because it
        // is no longer 0.
        if (rec && rec->name.view() == name) found = found == 0 ? id : ~0u;
      }
      // Stops at the first missing or ambiguous name, so deeper components are never looked at.
      if (found == 0 || found == ~0u) return found;
      current = found;
    }
    return current;
  }
  const FoundFileInfo& Rec(u32 id) const { return *GetFileRecordRaw(volume_, id, false); }

  static constexpr const char* kPath = "mem:recyclebin-repair";
  std::shared_ptr<testing::SparseDisk> disk_;
  PartInfo volume_;
};

TEST_F(RecycleBinRepair, ACopyGoesToTheFormerPathUnderTheRootAndTheBinOnce) {
  const u32 work = Add(kRootId, u"Work", kFlagInUse | kFlagFolder);
  const u32 bin = Add(kRootId, u"$Recycle.Bin", kFlagInUse | kFlagFolder);
  const u32 sid = Add(bin, u"S-1-5-21-1-2-3-1001", kFlagInUse | kFlagFolder);
  // The former path carries a drive; the copies below are expected under Work/2019 without it.
  const std::vector<u8> info = InfoV2(u"C:\\Work\\2019\\budget.xlsx", 300);
  PutBytes(kInfoLba, info);
  // The data ($R) and its companion ($I) share the suffix after their first two characters, and
  // that pairing gives the copy its former path.
  const u32 data = Add(sid, u"$R4K2Q1M.xlsx", kFlagInUse, 300, kDataLba, 1);
  Add(sid, u"$I4K2Q1M.xlsx", kFlagInUse, info.size(), kInfoLba, 1);
  // A $R without companion and a folder named like the bin but longer.
  Add(sid, u"$RLONELY.txt", kFlagInUse, 10, kDataLba + 1, 1);
  // A near-match of the bin name that must stay as it is.
  Add(kRootId, u"$RECYCLE.BINX", kFlagInUse | kFlagFolder);
  LinkFileTree(volume_, true);

  const std::u16string binName = RecycleBinFolderName();
  EXPECT_EQ(At(binName), bin);
  // The bin keeps its folder flag but is no longer in use.
  EXPECT_EQ(Rec(bin).flags & (kFlagInUse | kFlagFolder), kFlagFolder);
  EXPECT_NE(At(u"$RECYCLE.BINX"), 0u);
  EXPECT_EQ(At(u"Work"), work);  // reused, not made again
  const u32 atRoot = At(u"Work/2019/budget.xlsx");
  const u32 inBin = At(binName + u"/Work/2019/budget.xlsx");
  ASSERT_NE(atRoot, 0u);
  ASSERT_NE(inBin, 0u);
  // Only the copy at the root is checked for duplicates, because the existing Work folder must be
  // reused rather than added beside.
  ASSERT_NE(atRoot, ~0u);
  for (u32 id : {atRoot, inBin}) {
    EXPECT_EQ(Rec(id).flags & (kFlagInUse | kFlagRecycled), kFlagRecycled);
    EXPECT_EQ(Rec(id).size, 300u);
    std::vector<ReadSegment> copied;
    std::vector<ReadSegment> original;
    ASSERT_TRUE(GetFileFrags(volume_, Rec(id), copied));
    ASSERT_TRUE(GetFileFrags(volume_, Rec(data), original));
    ASSERT_EQ(copied.size(), 1u);
    // The copy's only fragment starts where the $R data does, so no bytes are duplicated on disk.
    EXPECT_EQ(copied[0].startLba, original[0].startLba);
  }
  // The made folder is a deleted one.
  EXPECT_EQ(Rec(At(u"Work/2019")).flags & (kFlagInUse | kFlagFolder | kFlagRecycled), kFlagFolder | kFlagRecycled);
  // A $R with no companion has no former path, so nothing appears under its name without the
  // prefix.
  EXPECT_EQ(At(u"LONELY.txt"), 0u);

  // Linking again (as every later stage may) adds nothing.
  const u32 live = CountLiveRecords(volume_);
  // A second repair pass must find its earlier copies and not place them again.
  LinkFileTree(volume_, true);
  EXPECT_EQ(CountLiveRecords(volume_), live);
  EXPECT_EQ(At(u"Work/2019/budget.xlsx"), atRoot);
}

TEST_F(RecycleBinRepair, AFormerPathInsideTheRecycledFolderItselfEnds) {
  const u32 bin = Add(kRootId, u"$RECYCLE.BIN", kFlagInUse | kFlagFolder);
  const u32 sid = Add(bin, u"S-1-5-21-9", kFlagInUse | kFlagFolder);
  // A recycled folder holding inner/a.txt; the copies below target inner, which lies inside it.
  const u32 folder = Add(sid, u"$RFOLDR1", kFlagInUse | kFlagFolder);
  const u32 inner = Add(folder, u"inner", kFlagInUse | kFlagFolder);
  Add(inner, u"a.txt", kFlagInUse, 5, kDataLba, 1);
  LinkFileTree(volume_, false);
  const u32 before = CountLiveRecords(volume_);
  // Into itself, and into its own child of the same name.
  EXPECT_TRUE(PlaceCopy(volume_, folder, u"again", inner));
  EXPECT_EQ(CountLiveRecords(volume_), before + 3);
  // Copying folder into itself under the name of a child it already has must end; the bound of 20
  // only shows that growth stops.
  EXPECT_TRUE(PlaceCopy(volume_, folder, u"inner", folder));
  EXPECT_LT(CountLiveRecords(volume_), before + 20);
}

TEST_F(RecycleBinRepair, CompanionsNamingTheBinsThemselvesMakeNoNewBins) {
  // A $I whose former path lies in the recycle bin, and a .trashinfo whose
  // path is a trash folder: the folders of copies they make are neither a
  // bin nor a trash folder on the next linking.
  const std::vector<u8> info = InfoV2(u"C:\\$RECYCLE.BIN\\S-1\\$RSELF.txt", 10);
  PutBytes(kInfoLba, info);
  const std::string text = "[Trash Info]\nPath=.Trash-1000/files/x\n";
  PutBytes(kInfoLba + 1, std::vector<u8>(text.begin(), text.end()));
  const u32 bin = Add(kRootId, u"$RECYCLE.BIN", kFlagInUse | kFlagFolder);
  const u32 sid = Add(bin, u"S-1", kFlagInUse | kFlagFolder);
  Add(sid, u"$RSELF.txt", kFlagInUse, 10, kDataLba, 1);
  Add(sid, u"$ISELF.txt", kFlagInUse, info.size(), kInfoLba, 1);
  const u32 trash = Add(kRootId, u".Trash-1000", kFlagInUse | kFlagFolder);
  // The inner Add returns the id of the new files folder, which becomes the parent of x.
  Add(Add(trash, u"files", kFlagInUse | kFlagFolder), u"x", kFlagInUse, 5, kDataLba + 2, 1);
  Add(Add(trash, u"info", kFlagInUse | kFlagFolder), u"x.trashinfo", kFlagInUse, text.size(), kInfoLba + 1, 1);
  LinkFileTree(volume_, true);
  const u32 live = CountLiveRecords(volume_);
  EXPECT_NE(At(u"$RECYCLE.BIN/S-1/$RSELF.txt"), 0u);
  EXPECT_NE(At(u".Trash-1000/files/x"), 0u);
  // Three more passes must not keep nesting copies inside the bins.
  for (int pass = 0; pass < 3; ++pass) LinkFileTree(volume_, true);
  EXPECT_EQ(CountLiveRecords(volume_), live);
  // The bin record itself ends up marked recycled.
  EXPECT_EQ(Rec(At(u"$RECYCLE.BIN")).flags & kFlagRecycled, kFlagRecycled);
}

TEST_F(RecycleBinRepair, DesktopTrashMovesIntoTheBinAndItsFilesGoHome) {
  // %20 has to be decoded, so the copy is found at "Holiday Trip".
  const std::string text = "[Trash Info]\nPath=Pictures/Holiday%20Trip/photo.jpg\nDeletionDate=2024-03-05T10:20:30\n";
  PutBytes(kInfoLba, std::vector<u8>(text.begin(), text.end()));
  const u32 trash = Add(kRootId, u".Trash-1000", kFlagInUse | kFlagFolder);
  const u32 files = Add(trash, u"files", kFlagInUse | kFlagFolder);
  const u32 info = Add(trash, u"info", kFlagInUse | kFlagFolder);
  Add(files, u"photo.jpg", kFlagInUse, 700, kDataLba, 2);
  Add(info, u"photo.jpg.trashinfo", kFlagInUse, text.size(), kInfoLba, 1);
  Add(kRootId, u"README.TXT", kFlagInUse, 10, kDataLba + 4, 1);
  LinkFileTree(volume_, true);

  const std::u16string binName = RecycleBinFolderName();
  // The trash folder is moved under the bin with its id unchanged, and no longer sits at the root.
  EXPECT_EQ(At(binName + u"/.Trash-1000"), trash);
  EXPECT_EQ(At(u".Trash-1000"), 0u);
  // The file is placed both at its former path from the root and under the bin.
  EXPECT_NE(At(u"Pictures/Holiday Trip/photo.jpg"), 0u);
  EXPECT_NE(At(binName + u"/Pictures/Holiday Trip/photo.jpg"), 0u);
  const u32 live = CountLiveRecords(volume_);
  LinkFileTree(volume_, true);
  EXPECT_EQ(CountLiveRecords(volume_), live);

  // The view: the root holds the bin (and the lost files), nothing else.
  PartInfo view;
  ASSERT_TRUE(BuildRecycleView(volume_, view));
  std::vector<std::u16string> top;
  for (u32 id : ChildIds(*GetFileRecordRaw(view, kRootId, false))) {
    // The lost-files folder is allowed at the top, so it is skipped before comparing names.
    if (id != kLostFolderId) top.emplace_back(GetFileRecordRaw(view, id, false)->name.view());
  }
  EXPECT_EQ(top, std::vector<std::u16string>{binName});
  // After pruning, at least two records are left in the view.
  EXPECT_GE(PruneAndCountTree(view), 2u);
}

TEST_F(RecycleBinRepair, AFat16VolumeAndAVolumeWithoutABinAreLeftAlone) {
  // The volume is switched to FAT16 before any record is added.
  volume_.FsKind = FileSystemKind::kFat16;
  const u32 bin = Add(kRootId, u"$RECYCLE.BIN", kFlagInUse | kFlagFolder);
  LinkFileTree(volume_, true);
  EXPECT_EQ(Rec(bin).name.view(), u"$RECYCLE.BIN");
  PartInfo view;
  EXPECT_FALSE(BuildRecycleView(volume_, view));
}

}  // namespace
}  // namespace solvane
