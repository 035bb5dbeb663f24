/*
 * Pairs the index-entry candidates held by an NtfsWalkState with carved files of the same filing
 * type and exact size, then files the paired ones as deleted files. Candidates are copied out of
 * the walk, deduplicated and matched, and only the paired ones are written back. The carved side
 * comes from a carved-files volume tree (root, class folders, type folders, files) or straight
 * from scan hits. FileIndxItems runs last: it takes the paired list, empties the walk and passes
 * the list to AddIndxDirs, into a given listing or a freshly made volume.
 */
#include "parsediskfile/indxfiling.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "base/log.h"
#include "base/text.h"
#include "filetypes/carving/foundfile.h"
#include "filetypes/filetypes.h"

namespace solvane {

namespace {

// The order that puts copies of one entry next to each other.
auto EntryKey(const FoundFileInfo& item) {
  // Tuples compare field by field, so sorting by this key puts equal entries next to each other
  // for std::unique.
  return std::make_tuple(item.parentId, item.id, item.size, item.name.view());
}

}  // namespace

IndxPairing PairIndxWithCarved(std::vector<CarvedSpan> carved, NtfsWalkState& walk) {
  IndxPairing counts;
  // Works on a copy; the walk's list changes only at the end, when the paired items replace it.
  std::vector<FoundFileInfo> items = walk.CopyIndxItems();
  // One entry may be met in several records (a directory's records are
  // rewritten in place; an old copy may survive elsewhere): it counts once.
  std::sort(items.begin(), items.end(),
            [](const FoundFileInfo& a, const FoundFileInfo& b) { return EntryKey(a) < EntryKey(b); });
  // std::unique keeps the first of each run of equal keys, so an entry found in two records counts
  // once.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const FoundFileInfo& a, const FoundFileInfo& b) { return EntryKey(a) == EntryKey(b); }),
              items.end());
  // The stable sort keeps the key order within each type, and this decides which candidate claims
  // the lower-LBA span when several candidates share a type and size.
  std::stable_sort(items.begin(), items.end(),
                   [](const FoundFileInfo& a, const FoundFileInfo& b) { return a.typeId < b.typeId; });
  counts.items = static_cast<u32>(items.size());

  // Spans sort by filing, then size, then LBA, so every span of one filing and size forms one run
  // in ascending LBA.
  const auto key = [](const CarvedSpan& c) { return std::make_tuple(c.filing, c.size, c.lba); };
  std::sort(carved.begin(), carved.end(), [&](const CarvedSpan& a, const CarvedSpan& b) { return key(a) < key(b); });
  // Marks spans already given to a candidate, so each carved file pairs with at most one
  // candidate.
  std::vector<bool> taken(carved.size(), false);
  std::vector<FoundFileInfo> matched;
  for (FoundFileInfo& item : items) {
    // A candidate with no type or no size can't be paired and is dropped with the unmatched ones.
    if (item.typeId == 0 || item.size == 0) continue;
    const u32 filing = CarvedFilingType(item.typeId);
    // A probe with LBA 0 lands on the first span of this filing and size. For example, spans
    // (5,1000,300) and (5,1000,80) sort as 80 then 300: the first candidate of filing 5 and size
    // 1000 takes LBA 80, the next takes 300, and a third gets nothing.
    auto it = std::lower_bound(carved.begin(), carved.end(), CarvedSpan{filing, item.size, 0},
                               [&](const CarvedSpan& a, const CarvedSpan& b) { return key(a) < key(b); });
    for (; it != carved.end() && it->filing == filing && it->size == item.size; ++it) {
      const auto at = static_cast<std::size_t>(it - carved.begin());
      if (taken[at]) continue;
      taken[at] = true;
      // Only the first data sector comes from the span; the sizes are already equal.
      item.dataLba = it->lba;
      matched.push_back(std::move(item));
      break;
    }
  }
  counts.matched = static_cast<u32>(matched.size());
  // Unpaired candidates are dropped here; the walk keeps only those with a data sector.
  walk.ReplaceIndxItems(std::move(matched));
  LogF("Indx find %u files, file size match %u file ", counts.items, counts.matched);
  return counts;
}

// Walks three folder levels below the root. Each file's filing value is the id of the type folder
// it sits in.
IndxPairing PairIndxWithCarved(const PartInfo& carvedVolume, NtfsWalkState& walk) {
  std::vector<CarvedSpan> carved;
  const FoundFileInfo* root = GetFileRecordRaw(carvedVolume, kRootId, false);
  if (root != nullptr) {
    for (u32 classId : ChildIds(*root)) {
      const FoundFileInfo* cls = GetFileRecordRaw(carvedVolume, classId, false);
      // The check for the root's own id keeps a root that lists itself from being walked as a
      // class folder.
      if (cls == nullptr || classId == kRootId || !cls->IsFolder()) continue;
      for (u32 typeId : ChildIds(*cls)) {
        const FoundFileInfo* folder = GetFileRecordRaw(carvedVolume, typeId, false);
        if (folder == nullptr || !folder->IsFolder()) continue;
        for (u32 child : ChildIds(*folder)) {
          const FoundFileInfo* file = GetFileRecordRaw(carvedVolume, child, false);
          if (file != nullptr && file->IsFile()) carved.push_back({typeId, file->size, file->dataLba});
        }
      }
    }
  }
  return PairIndxWithCarved(std::move(carved), walk);
}

std::vector<CarvedSpan> CarvedSpansOfHits(const std::vector<SignatureHit>& hits) {
  std::vector<CarvedSpan> carved;
  for (const SignatureHit& hit : hits) {
    // Only file types with a size count. Hits whose check needs more data or failed are skipped,
    // so valid and unchecked hits both make spans.
    if (hit.type < kFirstFileType || hit.type > kLastFileType || hit.size == 0) continue;
    if (hit.result == kCarveNeedMore || hit.result == kCarveInvalid) continue;
    carved.push_back({CarvedFilingType(hit.type), hit.size, hit.lba});
  }
  return carved;
}

std::u16string IndxDirName(u32 parent, std::u16string_view knownName) {
  // Holds "Dir", up to ten digits of a u32 and the terminator.
  char number[16];
  // Zero-padded to eight digits: parent 100 gives "Dir00000100", and with known name "Photos"
  // gives "Dir00000100 Photos".
  std::snprintf(number, sizeof number, "Dir%08u", parent);
  std::u16string name = ToUtf16(number);
  if (!knownName.empty()) {
    name += u' ';
    name += knownName;
  }
  return name;
}

u32 AddIndxDirs(PartInfo& volume, std::vector<FoundFileInfo> items,
                const std::function<std::u16string(u32 parent)>& folderName) {
  // The stable sort groups items by parent, so a folder is made once, when the parent number
  // changes, and items keep their order within the group.
  std::stable_sort(items.begin(), items.end(),
                   [](const FoundFileInfo& a, const FoundFileInfo& b) { return a.parentId < b.parentId; });
  // Makes sure the root records exist before any folder is added below the lost-files folder.
  if (GetFileRecordRaw(volume, kRootId, false) == nullptr) CreateRootRecords(volume);
  u32 folders = 0;
  u32 folderId = 0;
  // Needed because parent 0 is a valid number, so previous alone can't mark the first group.
  bool havePrevious = false;
  u32 previous = 0;
  for (FoundFileInfo& item : items) {
    if (!havePrevious || item.parentId != previous) {
      havePrevious = true;
      previous = item.parentId;
      // Reset for each group. If no folder can be found or made, the whole group is skipped.
      folderId = 0;
      // The listing may have made a folder for this missing parent already.
      if (volume.FileTable) {
        // Reuses the listing's folder for this missing parent only while its record still exists.
        auto placeholder = volume.FileTable->placeholders.find(item.parentId);
        if (placeholder != volume.FileTable->placeholders.end() &&
            GetFileRecordRaw(volume, placeholder->second, false) != nullptr) {
          folderId = placeholder->second;
        }
      }
      if (folderId == 0) {
        FoundFileInfo folder;
        folder.parentId = kLostFolderId;
        folder.flags = kFlagFolder;
        folder.name = RecordName(IndxDirName(item.parentId, folderName ? folderName(item.parentId) : u""));
        folderId = AddFileRecord(volume, std::move(folder), true);
        // An answer of 0 means no folder was added: it isn't counted, and the group's items are
        // skipped.
        if (folderId != 0) ++folders;
      }
    }
    if (folderId == 0) continue;
    FoundFileInfo file;
    if (!CopyFileRecord(file, item)) continue;
    file.id = 0;
    file.parentId = folderId;
    // Clearing in-use and folder makes each item a deleted file. The frag-list flag marks its data
    // as the extent list set below.
    file.flags = static_cast<u16>((item.flags & ~(kFlagInUse | kFlagFolder)) | kFlagFragList);
    // The sector count rounds up: with 512-byte sectors, size 1000 gives 2 sectors from dataLba.
    const FileFrag frag{item.dataLba, (item.size + kSectorBytes - 1) / kSectorBytes};
    file.extents = ExtentBlock::FromFrags(std::span<const FileFrag>(&frag, 1));
    file.dataInfo = static_cast<u32>(file.extents.size());
    AddFileRecord(volume, std::move(file), true);
  }
  LogF("Add indx file end: %u ", folders);
  return folders;
}

u32 FileIndxItems(const PartInfo& device, PartInfo* target, NtfsWalkState& walk, PartInfo& other) {
  std::vector<FoundFileInfo> items = walk.CopyIndxItems();
  // Emptied at once, so the candidates are filed only once even if this is called again.
  walk.ClearIndxItems();
  // Candidates that were never paired have no data sector and are dropped.
  std::erase_if(items, [](const FoundFileInfo& item) { return item.dataLba == 0; });
  if (items.empty()) return 0;
  // The answer counts files, not folders, and is taken before the list is moved away.
  const auto count = static_cast<u32>(items.size());
  if (target != nullptr) {
    // A folder of the listing may still hold the parent's record.
    AddIndxDirs(*target, std::move(items), [&](u32 parent) {
      const FoundFileInfo* listed = GetFileRecordRaw(*target, parent, false);
      // The root and the lost-files folder never name a parent folder; for them the walk's name is
      // used.
      if (listed != nullptr && listed->IsFolder() && parent != kRootId && parent != kLostFolderId) {
        return std::u16string(listed->name.view());
      }
      return walk.IndxFolderName(parent);
    });
    return count;
  }
  // The new volume copies the device's identity and extent, so its files address the device's own
  // sectors.
  other = PartInfo{};
  other.DevicePath = device.DevicePath;
  other.SourcePath = device.SourcePath;
  other.DevKind = device.DevKind;
  other.DevSectors = device.DevSectors;
  other.DiskNumber = device.DiskNumber;
  other.IsUsb = device.IsUsb;
  other.ModelName = device.ModelName;
  other.StartLba = device.StartLba;
  other.DiskStartLba = device.DiskStartLba;
  other.SectorCount = device.SectorCount;
  other.FsKind = FileSystemKind::kNtfs;
  other.VolumeLabel = u"OtherFile";
  other.DisplayName = other.VolumeLabel;
  CreateRootRecords(other);
  // The tree is linked before AddIndxDirs, which expects a linked volume.
  LinkFileTree(other, false);
  AddIndxDirs(other, std::move(items), [&](u32 parent) { return walk.IndxFolderName(parent); });
  return count;
}

}  // namespace solvane
