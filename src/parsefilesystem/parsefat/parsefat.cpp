/*
 * Walks a FAT volume's directories into its found-file table. ParseFatVolume opens the partition's
 * device and calls ListFatVolume. ListFatVolume loads the FAT, creates the root records, runs
 * optional hooks and calls WalkFatDir from the root. WalkFatDir reads each folder with
 * ReadDirChain (or ReadFixedRoot for a FAT12/16 root), parses its entries into records and queues
 * its subfolders. The visited LBA set in FatWalkState, shared by all of these, keeps any cluster
 * from being read as a directory twice. MakeFatPartInfo separately builds a PartInfo from a FAT
 * boot sector, with label and free space.
 */
#include "parsefilesystem/parsefat/parsefat.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "catalogue/records.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "parsefilesystem/parsefat/fatcodepage.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsefat/fattable.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/bootsector.h"
#include "storage/parttable.h"

namespace solvane {

namespace {

// A directory buffer holds at least 256 clusters, and at least kMaxFatDirBytes: 65536 entries of
// 32 bytes, which is 2 MiB.
constexpr u64 kDirChainClusters = 256;
constexpr u64 kMaxFatDirBytes = 65536 * 32;
// How far past a deleted folder's cluster its next one is looked for: the
// clusters looked at, and the free ones read.
constexpr u32 kDeletedFolderLookahead = 64;
constexpr u32 kDeletedFolderProbes = 8;

std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}
FatWalkHooks& Hooks() {
  static FatWalkHooks hooks;
  return hooks;
}
// Returns a copy taken under the lock, so a walk keeps the hooks it started with even if
// SetFatWalkHooks runs meanwhile.
FatWalkHooks CurrentHooks() {
  std::lock_guard guard(HooksLock());
  return Hooks();
}

// The fixed root directory of a FAT12 or FAT16 volume, once per run.
u64 ReadFixedRoot(DevHandle& dev, const FatLayout& layout, std::vector<u8>& buffer, FatWalkState& walk) {
  // ContainsOrInsert marks the root's LBA, so a second call with the same walk state returns 0 and
  // the root is not parsed twice.
  if (walk.fatLbas.ContainsOrInsert(layout.rootDirLba)) return 0;
  // The size is capped at the buffer. For example, 512 root entries give 16384 bytes, which is 32
  // sectors.
  const u64 bytes = std::min<u64>(static_cast<u64>(layout.rootEntries) * fatdir::kEntryBytes, buffer.size());
  const u32 sectors = static_cast<u32>((bytes + kSectorBytes - 1) / kSectorBytes);
  if (sectors == 0) return 0;
  ReadDevSector(dev, std::span<u8>(buffer).first(static_cast<std::size_t>(sectors) * kSectorBytes), layout.rootDirLba,
                sectors);
  return bytes;
}

void RecordVolumeSummary(PartInfo& volume) {
  const FoundFileTable& table = *volume.FileTable;
  u32 earliest = 0;
  u32 latest = 0;
  u64 highestLba = 0;
  // Only in-use files, not folders, count here. A createTime of 0 is skipped for the earliest time
  // but still feeds the latest.
  for (u32 id = kRootId + 1; id < table.nextId; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || (rec->flags & (kFlagInUse | kFlagFolder)) != kFlagInUse) continue;
    if (rec->createTime != 0 && (earliest == 0 || rec->createTime < earliest)) earliest = rec->createTime;
    latest = std::max({latest, rec->createTime, rec->modifyTime});
    highestLba = std::max(highestLba, rec->dataLba);
  }
  volume.EarliestCreateTime = earliest;
  volume.LatestLiveTime = latest;
  volume.SummaryStartLba = volume.StartLba;
  // Only kFat32 spans the whole volume; other kinds end at the highest data LBA of any live file.
  volume.SummaryEndLba = volume.FsKind == FileSystemKind::kFat32 ? volume.StartLba + volume.SectorCount : highestLba;
}

u64 FreeSectorsOf(const PartInfo& volume, ByteView table, const FatLayout& layout) {
  const u64 used = CountUsedClusters(table, layout) * layout.spc;
  // Used sectors are clamped, so a count above SectorCount gives 0 rather than wrapping.
  return used >= volume.SectorCount ? 0 : volume.SectorCount - used;
}

}  // namespace

void SetFatWalkHooks(FatWalkHooks hooks) {
  std::lock_guard guard(HooksLock());
  Hooks() = std::move(hooks);
}

// For example, 4096-byte clusters need 512 clusters for 2 MiB, more than 256, so the buffer is 2
// MiB. 65536-byte clusters need only 32, so it is 256 clusters, which is 16 MiB.
u64 DirChainBufferBytes(const FatLayout& layout) {
  const u64 clusterBytes = layout.ClusterBytes();
  if (clusterBytes == 0) return 0;
  const u64 clustersFor2MiB = (kMaxFatDirBytes + clusterBytes - 1) / clusterBytes;
  return std::max(kDirChainClusters, clustersFor2MiB) * clusterBytes;
}

namespace {

// Whether the cluster after a deleted folder's cluster `previous` carries on
// its entries (see ReadDirChain).
bool ContinuesDeletedFolder(ByteView previous, ByteView next) {
  if (previous.empty() || previous.U8(previous.size() - fatdir::kEntryBytes) == 0) return false;  // it ended
  // A '.' entry in the first slot marks another folder's first cluster.
  if (next.U8(0) == 0 || next.Equals(0, std::string_view(".          ", 11))) return false;
  for (std::size_t at = 0; at < next.size(); at += kSectorBytes) {
    if (!IsDirSector(next.Sub(at, kSectorBytes))) return false;
  }
  // Before the end marker, only deleted entries and long-name parts are accepted; any other live
  // entry rejects the cluster.
  for (std::size_t at = 0; next.Has(at, fatdir::kEntryBytes); at += fatdir::kEntryBytes) {
    const u8 first = next.U8(at);
    if (first == 0) break;
    if (first != fatdir::kDeleted && next.U8(at + fatdir::kAttributes) != fatdir::kAttrLongName) return false;
  }
  return true;
}

}  // namespace

u32 ReadDirChain(const ScanStateCell& state, DevHandle& dev, const PartInfo& volume, FatWalkState& walk,
                 std::vector<u8>& buffer, u32 firstCluster, std::vector<u64>& lbaList, bool deletedFolder) {
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return 0;
  const ByteView table = FatTableView(volume);
  const std::size_t clusterBytes = static_cast<std::size_t>(layout.ClusterBytes());
  // room is how many clusters fit in the buffer; the chain is cut there.
  const std::size_t room = buffer.size() / clusterBytes;
  VisitedLbaSet& visited = walk.fatLbas;
  std::vector<u8> probe;
  // The free cluster after `from` that carries on a deleted folder whose
  // last cluster read is `previous`: clusters in use, clusters read before
  // and the first clusters of other folders are passed over (they were
  // taken while the folder grew), within a few clusters; 0 when there is
  // none.
  auto nextOfDeleted = [&](u32 from, ByteView previous) -> u32 {
    if (previous.empty() || previous.U8(previous.size() - fatdir::kEntryBytes) == 0) return 0;  // it ended
    u32 reads = 0;
    // Looks at up to kDeletedFolderLookahead clusters, stopping at the last data cluster. In-use
    // and visited clusters cost no read, and at most kDeletedFolderProbes free ones are read.
    for (u32 c = from, looked = 0; looked < kDeletedFolderLookahead && layout.IsDataCluster(c); ++c, ++looked) {
      if (FatEntryOf(table, layout, c) != 0) continue;
      const u64 lba = layout.ClusterLba(c);
      if (visited.Contains(lba)) continue;
      if (++reads > kDeletedFolderProbes || StopRequested(state)) return 0;
      // The candidate lands in probe, and the main loop copies it from there when it takes this
      // cluster.
      probe.assign(clusterBytes, 0);
      if (!ReadDevSectorSkipUsbc(dev, probe, lba, layout.spc)) return 0;
      const ByteView next(probe.data(), probe.size());
      if (ContinuesDeletedFolder(previous, next)) return c;
      // Any other folder's first cluster, or data, is passed over.
    }
    return 0;
  };
  u32 count = 0;
  u32 c = firstCluster;
  // The chain ends at an end-of-chain mark, at any value outside the data clusters (0 included),
  // or when the buffer is full.
  while (!layout.IsEndOfChain(c) && layout.IsDataCluster(c) && count < room) {
    const u64 lba = layout.ClusterLba(c);
    lbaList.push_back(lba);
    // The LBA is listed before the check, so a revisited cluster still appears in lbaList but is
    // not read again.
    if (visited.ContainsOrInsert(lba)) break;  // read before: a cycle or a shared cluster
    std::span<u8> into = std::span<u8>(buffer).subspan(count * clusterBytes, clusterBytes);
    // For a deleted folder, every cluster after the first was found by nextOfDeleted, and its
    // contents are still in probe.
    if (count > 0 && deletedFolder) {
      std::copy(probe.begin(), probe.end(), into.begin());  // read while looking for it
    } else {
      ReadDevSectorSkipUsbc(dev, into, lba, layout.spc);
    }
    if (StopRequested(state)) break;
    // Only the first cluster is tested for looking like a directory.
    if (count == 0 && !IsDirCluster(ByteView(into.data(), into.size()))) {
      // A subfolder overwritten by file data gives nothing. The root, which the
      // boot sector names, keeps a disk checker's FOUND folder, or else the
      // entries before the first implausible one.
      if (!layout.fat32 || c != layout.rootCluster) return 0;
      if (!RepairFoundFolderRoot(into) && !TrimDamagedRoot(into)) return 0;
    }
    ++count;
    if (deletedFolder) {
      // A deleted folder has no chain left (its clusters are free, or taken
      // by another file since): the next one is looked for.
      if (count >= room) break;
      // The search starts after c, and the cluster just read decides whether the folder had
      // already ended.
      c = nextOfDeleted(c + 1, ByteView(into.data(), into.size()));
      if (c == 0) break;
    } else {
      // Without a loaded table FatEntryOf gives 0, which ends the chain after one cluster.
      c = FatEntryOf(table, layout, c);
    }
  }
  return count;
}

bool WalkFatDir(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk, u32 firstCluster,
                u32 parentId, bool link, std::vector<u64>& lbaList) {
  if (StopRequested(state)) return false;
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  FoundFileTable& table = EnsureFileTable(volume);
  const FatWalkHooks hooks = CurrentHooks();
  std::vector<u8> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(DirChainBufferBytes(layout)));
  } catch (const std::bad_alloc&) {
    LogLine("WalkFatDir: no memory for the directory buffer");
    return false;
  }

  // A folder waiting to be read: its first cluster (0 means the volume root), the record id its
  // entries go under, and its depth.
  struct Pending {
    u32 cluster;
    u32 parentId;
    u32 depth;
    bool deleted;  // the folder, or one above it, is deleted
  };
  // Live folders first, then deleted ones: a cluster goes to whoever reads
  // it first, and a moved folder's old entry must not take its files.
  std::vector<Pending> live{{firstCluster, parentId, 0, false}};
  std::vector<Pending> deleted;
  std::vector<u32> subdirs;
  bool listedFirst = false;
  bool first = true;
  // Both stacks are last-in first-out and live is drained first, so folders are read depth-first
  // and no deleted folder is read while a live one waits.
  while (!live.empty() || !deleted.empty()) {
    if (StopRequested(state)) return false;
    std::vector<Pending>& from = live.empty() ? deleted : live;
    const Pending dir = from.back();
    from.pop_back();

    u64 length = 0;
    // Cluster 0 is the volume root: the fixed root area on FAT12/16, or the boot sector's root
    // cluster on FAT32 and rebuilt FAT32.
    if (dir.cluster != 0) {
      length = static_cast<u64>(ReadDirChain(state, dev, volume, walk, buffer, dir.cluster, lbaList, dir.deleted)) *
               layout.ClusterBytes();
    } else if (HasFixedRoot(volume.FsKind)) {
      length = ReadFixedRoot(dev, layout, buffer, walk);
    } else if (volume.FsKind == FileSystemKind::kFat32 || volume.FsKind == FileSystemKind::kRebuiltFat32) {
      length = static_cast<u64>(ReadDirChain(state, dev, volume, walk, buffer, layout.rootCluster, lbaList)) *
               layout.ClusterBytes();
    }
    if (StopRequested(state)) return false;
    // Only the first folder read decides the result, which is true when it yields any bytes.
    const bool wasFirst = first;
    first = false;
    if (length == 0) continue;
    if (wasFirst) listedFirst = true;

    // ParseDirEntries gives new records the ids firstNew .. endNew - 1. These are ordered and then
    // handed to the relocation hook.
    const u32 firstNew = table.nextId;
    ParseDirEntries(volume, ByteView(buffer.data(), static_cast<std::size_t>(length)), dir.parentId, link);
    const u32 endNew = table.nextId;
    OrderNewRecords(volume, firstNew, endNew);
    if (hooks.relocateStartClusters) hooks.relocateStartClusters(state, dev, volume, firstNew, endNew, true);

    // Live and deleted subdirectories, entered in id order.
    subdirs.clear();
    for (u32 id = firstNew; id < table.nextId && id >= firstNew; ++id) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
      // dataInfo holds the subfolder's first cluster; below 2 there is nothing to follow.
      if (rec && rec->IsFolder() && rec->dataInfo >= 2) subdirs.push_back(id);
    }
    // Past kMaxFatDirDepth, a folder's own entries stay, but its subfolders are dropped.
    if (dir.depth + 1 > kMaxFatDirDepth) {
      if (!subdirs.empty()) LogF("FAT walk: folders below depth %u not entered", kMaxFatDirDepth);
      continue;
    }
    // They are pushed in reverse, so the lowest id is popped first. A subfolder counts as deleted
    // when it or any folder above it is.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, *it, false);
      const bool gone = dir.deleted || (rec->flags & kFlagInUse) == 0;
      (gone ? deleted : live).push_back({rec->dataInfo, *it, dir.depth + 1, gone});
    }
  }
  return listedFirst;
}

bool ListFatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk) {
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  // LoadFat's result is ignored. Without a table, live chains stop after one cluster.
  LoadFat(state, dev, volume, walk);
  if (StopRequested(state)) return false;
  EnsureFileTable(volume);
  CreateRootRecords(volume);
  const FatWalkHooks hooks = CurrentHooks();
  if (hooks.beforeWalk) hooks.beforeWalk(state, dev, volume);
  std::vector<u64> lbaList;
  // Cluster 0 asks WalkFatDir for the volume root.
  const bool walked = WalkFatDir(state, dev, volume, walk, 0, kRootId, false, lbaList);
  if (hooks.relocateStartClusters) {
    // This pass covers every record from the root on, with false as its last argument, after the
    // per-folder calls made with true.
    hooks.relocateStartClusters(state, dev, volume, kRootId, volume.FileTable->nextId, false);
  }
  RecordVolumeSummary(volume);
  LinkFileTree(volume, true);
  return walked;
}

bool ListFatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume) {
  // A fresh visited set, so no LBA carries over from an earlier walk.
  FatWalkState walk;
  return ListFatVolume(state, dev, volume, walk);
}

bool ParseFatVolume(const ScanStateCell& state, PartInfo& volume, FatWalkState& walk) {
  if (!IsSoftCfgOn("ParseFileSys")) return false;
  if (!IsFatKind(volume.FsKind)) return false;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return false;
  // A sectors-per-cluster byte of 0 skips the walk; the device is closed either way.
  const bool ok = volume.BootSector[fatboot::kSectorsPerCluster] != 0 && ListFatVolume(state, dev, volume, walk);
  CloseDev(dev);
  return ok;
}

bool ReadFatVolumeLabel(DevHandle& dev, PartInfo& volume) {
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  u64 lba = 0;
  // The label is looked for only in the first entry of the root's first sector.
  if (HasFixedRoot(volume.FsKind)) {
    lba = layout.rootDirLba;
  } else if (layout.IsDataCluster(layout.rootCluster)) {
    lba = layout.ClusterLba(layout.rootCluster);
  } else {
    return false;
  }
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSectorSkipUsbc(dev, sector, lba, 1)) return false;
  const ByteView entry(sector.data(), fatdir::kEntryBytes);
  const u8 attr = entry.U8(fatdir::kAttributes);
  const u8 first = entry.U8(0);
  // Only a label entry: a long-name entry carries the label bit too.
  if (attr == fatdir::kAttrLongName || (attr & fatdir::kAttrLabel) == 0 || first == 0 || first == fatdir::kDeleted) {
    return false;
  }
  std::size_t length = 11;
  while (length > 0 && (sector[length - 1] == ' ' || sector[length - 1] == 0)) --length;
  volume.VolumeLabel = DecodeOemText(ByteView(sector.data(), length));
  return !volume.VolumeLabel.empty();
}

bool MakeFatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  out = base;
  // Totals count logical sectors, which may be larger than ours.
  const u64 ratio = std::max<u32>(BootBytesPerSector(boot), kSectorBytes) / kSectorBytes;
  const u64 total = FatTotalSectors(boot);
  out.StartLba = start;
  out.SectorCount = std::min(total * ratio, limit);
  out.BootSector.fill(0);
  std::copy_n(boot.data(), std::min<std::size_t>(boot.size(), kSectorBytes), out.BootSector.begin());
  out.FsKind = FatBootKind(boot);
  // When the boot sector doesn't settle the kind, a nonzero root entry count means FAT16;
  // otherwise FAT32.
  if (out.FsKind == FileSystemKind::kNone) {
    out.FsKind = boot.U16(fatboot::kRootEntries) != 0 ? FileSystemKind::kFat16 : FileSystemKind::kFat32;
  }
  out.FsName = FsNameOfKind(out.FsKind);
  out.DevicePath = dev.path;
  out.DevKind = DeviceKind::kPartition;
  out.VolumeSerial = BootSectorSerial(boot, out.FsKind);
  // State copied from base is cleared so none of it is taken for this volume's.
  out.FatTable.reset();
  out.AllocBitmap.reset();
  out.FileTable.reset();
  out.VolumeLabel.clear();
  out.FreeSectors = 0;
  // FatLayoutOf, used by the label read, works from the BootSector, FsKind and SectorCount set
  // above.
  ReadFatVolumeLabel(dev, out);
  out.DisplayName = out.VolumeLabel.empty() ? GetLangText("LocalDisk") : out.VolumeLabel;

  FatLayout layout;
  // Free space comes from a one-off read of the first FAT, which is not kept in out.FatTable. A
  // failed layout, read or allocation leaves FreeSectors at 0.
  if (FatLayoutOf(out, layout)) {
    const u64 n = FatSectorsToLoad(layout, dev);
    std::vector<u8> table;
    if (n != 0) {
      try {
        table.assign(static_cast<std::size_t>(n) * kSectorBytes, 0);
        if (ReadDevSector(dev, table, layout.firstFatLba, static_cast<u32>(n))) {
          RepairUsbcFat(table);
          out.FreeSectors = FreeSectorsOf(out, ByteView(table.data(), table.size()), layout);
        }
      } catch (const std::bad_alloc&) {
        out.FreeSectors = 0;
      }
    }
  }
  // This always returns true; an unreadable label or table only leaves those fields empty.
  return true;
}

}  // namespace solvane
