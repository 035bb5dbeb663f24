/*
 * Reads an exFAT volume into the found-file table. ComputeExfatLayout derives the FAT, heap and
 * cluster geometry from the boot sector. LoadExfatTables loads the FAT and the allocation bitmap
 * into the volume. WalkExfatDir then walks the directory tree from the root, reading each
 * directory's clusters and handing them to ParseExfatEntries. ListExfatVolume fixes the order:
 * file table and root records, the tables (the FAT is what ExfatDirClusters follows for chains),
 * the walk, the time summary, linking, and finally an optional afterLink hook. The hook is set
 * process-wide behind a mutex.
 */
#include "parsefilesystem/parsefat/exfat.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "catalogue/records.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "parsefilesystem/parsefat/exfatentries.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/parttable.h"

namespace solvane {

namespace {

// The FAT value that ends a cluster chain.
constexpr u32 kExfatEndOfChain = 0xFFFFFFFF;
// The label is looked for in the first megabyte of the root at most.
constexpr u64 kLabelReadBytes = 1u << 20;

// Function-local statics, so the lock and the hooks exist before their first use from any thread.
std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}
ExfatWalkHooks& Hooks() {
  static ExfatWalkHooks hooks;
  return hooks;
}

void RecordVolumeSummary(PartInfo& volume) {
  const FoundFileTable& table = *volume.FileTable;
  u32 earliest = 0;
  u32 latest = 0;
  // Folders and records that are not in use are skipped. A createTime of 0 is treated as unknown
  // for the earliest time but is harmless to the maximum.
  for (u32 id = kRootId + 1; id < table.nextId; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || (rec->flags & (kFlagInUse | kFlagFolder)) != kFlagInUse) continue;
    if (rec->createTime != 0 && (earliest == 0 || rec->createTime < earliest)) earliest = rec->createTime;
    latest = std::max({latest, rec->createTime, rec->modifyTime});
  }
  volume.EarliestCreateTime = earliest;
  volume.LatestLiveTime = latest;
  volume.SummaryStartLba = volume.StartLba;
  volume.SummaryEndLba = volume.StartLba + volume.SectorCount;
}

// Reads clusters into a growing buffer, one read each; false on a stop request.
bool ReadClusters(const ScanStateCell& state, DevHandle& dev, const ExfatLayout& layout,
                  const std::vector<u32>& clusters, std::vector<u8>& out) {
  const std::size_t clusterBytes = static_cast<std::size_t>(layout.ClusterBytes());
  // The buffer is zero-filled first, and the result of each cluster read is not checked.
  out.assign(clusters.size() * clusterBytes, 0);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (StopRequested(state)) return false;
    std::span<u8> into = std::span<u8>(out).subspan(i * clusterBytes, clusterBytes);
    ReadDevSector(dev, into, layout.ClusterLba(clusters[i]), layout.Spc());
  }
  // A stop request that arrives after the last read still reports failure.
  return !StopRequested(state);
}

}  // namespace

void SetExfatWalkHooks(ExfatWalkHooks hooks) {
  std::lock_guard guard(HooksLock());
  Hooks() = std::move(hooks);
}

bool ComputeExfatLayout(ByteView boot, u64 startLba, u64 volumeSectors, ExfatLayout& out) {
  out = ExfatLayout{};
  // Only 512-byte sectors are accepted.
  if (boot.U8(exfatboot::kSectorShift) != 9) return false;
  const u32 shift = boot.U8(exfatboot::kClusterShift);
  if (shift > 16) return false;
  u64 sectors = boot.U64(exfatboot::kVolumeLength);
  // A caller-given size wins when the boot sector gives none or claims more than the volume has.
  if (volumeSectors != 0 && (sectors == 0 || volumeSectors < sectors)) sectors = volumeSectors;
  const u64 heapOffset = boot.U32(exfatboot::kHeapOffset);
  if (heapOffset == 0 || heapOffset >= sectors) return false;
  u64 clusters = boot.U32(exfatboot::kClusterCount);
  // The count is capped by what fits in the heap. For example, 1,000,000 sectors with a heap
  // offset of 32768 and shift 6 allow (967232 >> 6) = 15113 clusters.
  clusters = std::min<u64>(clusters, (sectors - heapOffset) >> shift);
  // A further cap keeps the count in a u32 below the FAT's reserved values.
  clusters = std::min<u64>(clusters, 0xFFFFFFF5u);
  if (clusters == 0) return false;
  out.startLba = startLba;
  out.fatLba = startLba + boot.U32(exfatboot::kFatOffset);
  out.fatLength = boot.U32(exfatboot::kFatLength);
  out.heapLba = startLba + heapOffset;
  out.clusterCount = static_cast<u32>(clusters);
  out.rootCluster = boot.U32(exfatboot::kRootCluster);
  out.clusterShift = shift;
  return true;
}

bool ExfatLayoutOf(const PartInfo& volume, ExfatLayout& out) {
  if (volume.FsKind != FileSystemKind::kExfat && volume.FsKind != FileSystemKind::kRebuiltExfat) {
    out = ExfatLayout{};
    return false;
  }
  // Only exFAT and rebuilt exFAT volumes get a layout; every other kind gets a cleared layout and
  // false.
  return ComputeExfatLayout(volume.Boot(), volume.StartLba, volume.SectorCount, out);
}

std::vector<u32> ExfatDirClusters(const PartInfo& volume, u32 firstCluster, u64 length, bool contiguous) {
  std::vector<u32> out;
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout) || !layout.IsDataCluster(firstCluster)) return out;
  const u64 clusterBytes = layout.ClusterBytes();
  const u64 wanted = std::min(length, kMaxExfatDirBytes);
  // For example, a length of 40000 with 32 KiB clusters wants 2 clusters. A length of 0 wants none
  // on the contiguous path, but one on the chain path through the max below.
  const u64 maxClusters = std::min<u64>((wanted + clusterBytes - 1) / clusterBytes, layout.clusterCount);
  if (contiguous) {
    for (u64 c = firstCluster; out.size() < maxClusters && layout.IsDataCluster(c); ++c) {
      out.push_back(static_cast<u32>(c));
    }
    return out;
  }
  // Without a FAT there is no chain to follow, so only the first cluster is known.
  if (!volume.FatTable) {
    out.push_back(firstCluster);
    return out;
  }
  std::unordered_set<u32> taken;
  u32 c = firstCluster;
  // The chain stops at a repeated cluster, a non-data cluster, the end mark, a free entry (0 or
  // 1), or the wanted count.
  while (out.size() < std::max<u64>(maxClusters, 1) && layout.IsDataCluster(c) && taken.insert(c).second) {
    out.push_back(c);
    const u32 next = ExfatFatEntry(volume, c);
    if (next == kExfatEndOfChain || next <= 1) break;
    c = next;
  }
  return out;
}

bool WalkExfatDir(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk, u32 firstCluster,
                  u64 length, bool contiguous, u32 parentId, bool link) {
  if (StopRequested(state)) return false;
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return false;
  EnsureFileTable(volume);
  VisitedLbaSet& listed = walk.exfatDirLbas;

  struct Pending {
    ExfatSubdir dir;
    u32 depth;
  };
  // Live folders first, then deleted ones (see the header).
  std::vector<Pending> live{{{parentId, firstCluster, length, contiguous, false}, 0}};
  std::vector<Pending> deleted;
  std::vector<ExfatSubdir> subdirs;
  std::vector<u8> bytes;
  bool listedFirst = false;
  bool first = true;
  // The live stack is always drained first, so every live folder claims its clusters before any
  // deleted folder can.
  while (!live.empty() || !deleted.empty()) {
    if (StopRequested(state)) return false;
    std::vector<Pending>& from = live.empty() ? deleted : live;
    const Pending item = from.back();
    from.pop_back();
    const bool wasFirst = first;
    first = false;
    if (!layout.IsDataCluster(item.dir.firstCluster)) continue;
    // A directory whose first cluster was read before is skipped whole, which breaks cycles
    // between folders.
    if (listed.Contains(layout.ClusterLba(item.dir.firstCluster))) continue;  // listed before: a cycle
    std::vector<u32> clusters = ExfatDirClusters(volume, item.dir.firstCluster, item.dir.length, item.dir.contiguous);
    // Clusters some other directory already holds end this one.
    std::size_t keep = 0;
    while (keep < clusters.size() && !listed.ContainsOrInsert(layout.ClusterLba(clusters[keep]))) ++keep;
    clusters.resize(keep);
    if (clusters.empty()) continue;
    try {
      if (!ReadClusters(state, dev, layout, clusters, bytes)) return false;
    } catch (const std::bad_alloc&) {
      LogLine("WalkExfatDir: no memory for a directory");
      // The directory is skipped and the walk goes on with the others.
      continue;
    }
    // Set only when the directory the walk started at was actually read; this is the return value.
    if (wasFirst) listedFirst = true;
    subdirs.clear();
    // The entries are parsed only up to the directory's length, not through the slack of its last
    // cluster.
    const std::size_t dirBytes = static_cast<std::size_t>(std::min<u64>(bytes.size(), item.dir.length));
    ParseExfatEntries(volume, ByteView(bytes.data(), dirBytes), item.dir.id, link, &subdirs);
    // Entries at the depth limit are still parsed; only their subfolders are not entered.
    if (item.depth + 1 > kMaxExfatDirDepth) {
      if (!subdirs.empty()) LogF("exFAT walk: folders below depth %u not entered", kMaxExfatDirDepth);
      continue;
    }
    // Pushed in reverse so that popping the stack visits subfolders in the order they were listed.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      ExfatSubdir sub = *it;
      // A deleted parent makes every folder below it deleted too.
      sub.deleted = sub.deleted || item.dir.deleted;
      (sub.deleted ? deleted : live).push_back({sub, item.depth + 1});
    }
  }
  return listedFirst;
}

void LoadExfatTables(const ScanStateCell& state, DevHandle& dev, PartInfo& volume) {
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return;
  // The FAT: only the entries of the volume's clusters.
  if (layout.fatLength >= 1 && layout.fatLength <= kMaxExfatFatSectors) {
    // Four bytes per FAT entry, including the two reserved entries. For example, 15113 clusters
    // need ceil(60460 / 512) = 119 sectors.
    const u64 needed = ((static_cast<u64>(layout.clusterCount) + 2) * 4 + kSectorBytes - 1) / kSectorBytes;
    const u32 n = static_cast<u32>(std::min<u64>(layout.fatLength, needed));
    try {
      auto fat = std::make_shared<std::vector<u8>>(static_cast<std::size_t>(n) * kSectorBytes, 0);
      // The read result is not checked; the table is installed either way.
      ReadDevSector(dev, *fat, layout.fatLba, n);
      volume.FatTable = std::move(fat);
    } catch (const std::bad_alloc&) {
      LogLine("exFAT: no memory for the FAT");
    }
  }
  if (StopRequested(state)) return;
  // The allocation bitmap, named by the root's first sector.
  if (!layout.IsDataCluster(layout.rootCluster)) return;
  // Only the root's first sector is searched for the bitmap entry.
  std::array<u8, kSectorBytes> sector{};
  ReadDevSectorSkipUsbc(dev, sector, layout.ClusterLba(layout.rootCluster), 1);
  const ByteView root(sector.data(), sector.size());
  for (u32 i = 0; i < kSectorBytes / exfatdir::kEntryBytes; ++i) {
    const ByteView e = root.Sub(i * exfatdir::kEntryBytes, exfatdir::kEntryBytes);
    if (e.U8(0) != exfatdir::kBitmap) continue;
    const u32 cluster = e.U32(exfatdir::kFirstCluster);
    u64 bytes = e.U64(exfatdir::kDataLength);
    // Never more than the volume's clusters need, nor than lies on it.
    bytes = std::min<u64>(bytes, (static_cast<u64>(layout.clusterCount) + 7) / 8);
    const u64 rounded = (bytes + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    if (rounded == 0 || rounded > kMaxExfatBitmapBytes || !layout.IsDataCluster(cluster)) break;
    const u64 lba = layout.ClusterLba(cluster);
    // The bitmap must lie inside the cluster heap.
    if (lba + rounded / kSectorBytes > layout.heapLba + (static_cast<u64>(layout.clusterCount) << layout.clusterShift))
      break;
    try {
      auto bitmap = std::make_shared<std::vector<u8>>(static_cast<std::size_t>(rounded), 0);
      ReadDevSector(dev, *bitmap, lba, static_cast<u32>(rounded / kSectorBytes));
      bitmap->resize(static_cast<std::size_t>(bytes));
      volume.AllocBitmap = std::move(bitmap);
    } catch (const std::bad_alloc&) {
      LogLine("exFAT: no memory for the allocation bitmap");
    }
    // Only the first bitmap entry is considered, whether or not it was usable.
    break;
  }
}

bool ListExfatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk) {
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return false;
  EnsureFileTable(volume);
  CreateRootRecords(volume);
  LoadExfatTables(state, dev, volume);
  if (StopRequested(state)) return false;
  // The root has no length of its own: its chain, at most the largest
  // directory exFAT allows.
  const bool walked =
      WalkExfatDir(state, dev, volume, walk, layout.rootCluster, kMaxExfatDirBytes, false, kRootId, false);
  RecordVolumeSummary(volume);
  LinkFileTree(volume, true);
  ExfatWalkHooks hooks;
  {
    std::lock_guard guard(HooksLock());
    // The hooks are copied under the lock, so the hook runs without the lock held and may itself
    // call SetExfatWalkHooks.
    hooks = Hooks();
  }
  if (hooks.afterLink) hooks.afterLink(volume);
  return walked;
}

bool ListExfatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume) {
  // A fresh walk state, so the visited clusters start empty.
  FatWalkState walk;
  return ListExfatVolume(state, dev, volume, walk);
}

bool ParseExfatVolume(const ScanStateCell& state, PartInfo& volume, FatWalkState& walk) {
  // Off when the ParseFileSys setting is off; the device is then never opened.
  if (!IsSoftCfgOn("ParseFileSys")) return false;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return false;
  const bool ok = ListExfatVolume(state, dev, volume, walk);
  CloseDev(dev);
  return ok;
}

bool ReadExfatVolumeLabel(DevHandle& dev, PartInfo& volume) {
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout) || !layout.IsDataCluster(layout.rootCluster)) return false;
  // Only the root's first cluster is read, capped at 1 MiB.
  const u32 sectors = static_cast<u32>(std::min<u64>(layout.Spc(), kLabelReadBytes / kSectorBytes));
  std::vector<u8> bytes(static_cast<std::size_t>(sectors) * kSectorBytes);
  if (!ReadDevSector(dev, bytes, layout.ClusterLba(layout.rootCluster), sectors)) return false;
  const ByteView view(bytes.data(), bytes.size());
  for (std::size_t at = 0; at + exfatdir::kEntryBytes <= bytes.size(); at += exfatdir::kEntryBytes) {
    const u8 type = view.U8(at);
    if (type == exfatdir::kEnd) break;
    if (type != exfatdir::kLabel) continue;
    const u32 count = view.U8(at + exfatdir::kLabelLength);
    // A label entry whose count is at or above the limit is skipped, and the search goes on.
    if (count >= exfatdir::kLabelCharsLimit) continue;
    std::u16string label;
    for (u32 i = 0; i < count; ++i) {
      label.push_back(static_cast<char16_t>(view.U16(at + exfatdir::kLabelText + 2 * i)));
    }
    volume.VolumeLabel = label;
    // A label entry with a count of 0 sets an empty label and ends the search with false.
    return !label.empty();
  }
  return false;
}

bool MakeExfatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  out = base;
  out.StartLba = start;
  // The size is the boot sector's volume length, cut to the given limit.
  out.SectorCount = std::min(boot.U64(exfatboot::kVolumeLength), limit);
  out.BootSector.fill(0);
  // The boot sector copy takes at most 512 bytes; a shorter boot leaves the rest zero.
  std::copy_n(boot.data(), std::min<std::size_t>(boot.size(), kSectorBytes), out.BootSector.begin());
  out.FsKind = FileSystemKind::kExfat;
  out.FsName = FsNameOfKind(out.FsKind);
  out.DevicePath = dev.path;
  out.DevKind = DeviceKind::kPartition;
  out.VolumeSerial = BootSectorSerial(boot, out.FsKind);
  // The loaded tables of base are dropped, since they belong to another volume.
  out.FatTable.reset();
  out.AllocBitmap.reset();
  out.FileTable.reset();
  out.VolumeLabel.clear();
  ReadExfatVolumeLabel(dev, out);
  // With no label read, the display name falls back to the LocalDisk language text.
  out.DisplayName = out.VolumeLabel.empty() ? GetLangText("LocalDisk") : out.VolumeLabel;
  out.FreeSectors = 0;
  return true;
}

}  // namespace solvane
