#include "parsediskfile/assembly.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "catalogue/records.h"
#include "catalogue/volumelist.h"
#include "config/langtext.h"
#include "filetypes/carving/tailends.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/classifier.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/foundstore.h"
#include "parsediskfile/indxfiling.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// Kinds between the file types and the structures: camera-video pieces and
// the like. They neither get a size here nor end a file before them.
constexpr u32 kFirstBetweenKind = 177;
constexpr u32 kLastBetweenKind = 220;
constexpr u32 kFirstStructureKind = 220;  // kinds above are structures

bool IsFileHit(const SignatureHit& hit) { return hit.type >= kFirstFileType && hit.type <= kLastFileType; }
bool IsStructureHit(const SignatureHit& hit) { return hit.type > kFirstStructureKind; }
bool IsBetweenHit(const SignatureHit& hit) { return hit.type >= kFirstBetweenKind && hit.type <= kLastBetweenKind; }

// The sector after the last one of a sized hit.
u64 HitEndLba(const SignatureHit& hit) { return hit.lba + (hit.size + kSectorBytes - 1) / kSectorBytes; }

bool ByLba(const SignatureHit& a, const SignatureHit& b) { return a.lba < b.lba; }

}  // namespace

u32 FillHitSizes(std::vector<SignatureHit>& hits, u64 endLba) {
  u32 sized = 0;
  // Walked from the end, so the next bounding hit is known at each step.
  bool haveNext = false;
  u64 nextLba = 0;
  for (std::size_t i = hits.size(); i-- > 0;) {
    SignatureHit& hit = hits[i];
    if (hit.type < kFirstBetweenKind && hit.size == 0) {
      const u64 end = haveNext ? nextLba : endLba;
      if (end > hit.lba) {
        hit.size = std::min(end - hit.lba, kMaxGapSectors) * kSectorBytes;
        ++sized;
      }
    }
    if (!IsBetweenHit(hit)) {
      haveNext = true;
      nextLba = hit.lba;
    }
  }
  return sized;
}

u32 DropNestedHits(std::vector<SignatureHit>& hits, u64 endLba) {
  // Only the copies found here go; a hit that was invalid before stays.
  std::vector<bool> nested(hits.size(), false);
  u32 dropped = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const SignatureHit& outer = hits[i];
    // Only a file whose extent is known exactly holds others: a size from a
    // length field that runs past the scanned range is no such extent.
    if (outer.result != kCarveValid || outer.size == 0 || nested[i]) continue;
    const u64 end = HitEndLba(outer);
    if (end > endLba) continue;
    for (std::size_t j = i + 1; j < hits.size() && hits[j].lba < end; ++j) {
      SignatureHit& inner = hits[j];
      if (!nested[j] && inner.result == kCarveValid && inner.type == outer.type && HitEndLba(inner) <= end) {
        nested[j] = true;
        ++dropped;
      }
    }
  }
  if (dropped != 0) {
    std::size_t write = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (!nested[i]) hits[write++] = hits[i];
    }
    hits.resize(write);
  }
  return dropped;
}

u32 TrimToMarkedEnds(std::vector<SignatureHit>& hits,
                     const std::function<std::size_t(u64 byteOffset, std::span<u8> into)>& read) {
  u32 cut = 0;
  for (SignatureHit& hit : hits) {
    if (!IsFileHit(hit) || hit.result != kCarveNoRule || hit.size == 0 || !HasMarkedEnd(hit.type)) continue;
    const u64 first = hit.lba * kSectorBytes;
    const std::optional<u64> end =
        MarkedEnd(hit.type, hit.size, [&](u64 offset, std::span<u8> into) { return read(first + offset, into); });
    if (!end) continue;
    hit.size = *end;
    hit.result = kCarveValid;
    ++cut;
  }
  return cut;
}

PartInfo MakeCarvedVolume(const PartInfo& device) {
  PartInfo volume;
  volume.DevicePath = device.DevicePath;
  volume.SourcePath = device.SourcePath;
  volume.DevKind = device.DevKind;
  volume.DevSectors = device.DevSectors;
  volume.DiskNumber = device.DiskNumber;
  volume.IsUsb = device.IsUsb;
  volume.ModelName = device.ModelName;
  volume.StartLba = device.StartLba;
  volume.DiskStartLba = device.DiskStartLba;
  volume.SectorCount = device.SectorCount;
  PrepareCarvedVolume(volume);
  volume.DisplayName = volume.VolumeLabel;
  return volume;
}

u32 BuildCarvedVolume(const std::vector<SignatureHit>& hits, CarveSession& carving, PartInfo& volume) {
  u32 added = 0;
  for (const SignatureHit& hit : hits) {
    if (!IsFileHit(hit)) continue;
    if (carving.HitToFoundFile(volume, hit) != 0) ++added;
  }
  // A class folder none of whose type folders is live shows as deleted.
  const FoundFileInfo* root = GetFileRecordRaw(volume, kRootId, false);
  if (root == nullptr) return added;
  const std::vector<u32> classes(ChildIds(*root).begin(), ChildIds(*root).end());
  for (u32 classId : classes) {
    FoundFileInfo* cls = GetFileRecordRaw(volume, classId, false);
    if (cls == nullptr || classId == kRootId || classId == kLostFolderId || !cls->IsFolder()) continue;
    bool live = false;
    for (u32 child : ChildIds(*cls)) {
      const FoundFileInfo* record = GetFileRecordRaw(volume, child, false);
      if (record != nullptr && (record->flags & kFlagInUse) != 0) live = true;
    }
    if (!live) cls->flags = static_cast<u16>((cls->flags & ~kFlagInUse) | kFlagFolder);
  }
  return added;
}

bool PublishCarvedVolume(PartInfo& volume, VolumeList& list) {
  PruneAndCountTree(volume);
  CompactFileTable(volume);
  if (PartInfo* shown = list.Slot(kCarvedSlot);
      shown != nullptr && shown->FsKind == FileSystemKind::kCarved && shown->FileTable == volume.FileTable) {
    // Listed while scanning: the table is the same, only its counts changed
    // (and the root's name that shows them).
    list.RelabelRoot(kCarvedSlot);
    list.BroadcastToListeners(nullptr, CatalogueNotice::kCarvedGrew, kCarvedSlot, 0);
    return true;
  }
  if (list.SlotCount() != kCarvedSlot) list.ResetVolumeList();
  if (list.SlotCount() != kCarvedSlot) {
    LogF("Carved files: the volume list holds %u slots after its reset, not %u; not published", list.SlotCount(),
         kCarvedSlot);
    return false;
  }
  return list.AddVolume(volume, true);
}

// ---------------------------------------------------------------------------

ScanAssembly::ScanAssembly(std::shared_ptr<SectorClassifier> classifier) : classifier_(std::move(classifier)) {
  partitions_.SetLiveCatalogue([this](DiskScan& scan) { return LiveCatalogue(scan); });
  if (!classifier_) return;
  classifier_->SetScanBeginHook([this](DiskScan& scan) { BeginScan(scan); });
  classifier_->SetBootSectorHook([this](DiskScan* scan, u32 type, u64 lba, ByteView sector) {
    if (scan != nullptr) partitions_.AddPartLive(*scan, type, lba, sector);
  });
}

void ScanAssembly::BeginScan(DiskScan& scan) {
  // The listings of this scan take the NTFS index entries it pairs with
  // carved files (from the end of reading until the assembly is done).
  scan.Walk().ntfs.ClearIndxItems();
  scan.Walk().ntfs.ClearIndxFolders();
  scan.Walk().ntfs.SetIndxMatchingActive(true);
  {
    std::lock_guard lock(liveMutex_);
    carvedLive_ = false;
    carved_ = PartInfo{};
  }
  partitions_.BeginScan();
}

VolumeList* ScanAssembly::LiveCatalogue(DiskScan& scan) {
  std::lock_guard lock(liveMutex_);
  VolumeList& list = GetVolumeList();
  if (carvedLive_) return &list;
  // The results of an earlier scan go; the carved files keep slot 3 so that
  // the volumes listed while scanning keep theirs.
  if (list.SlotCount() != kCarvedSlot) list.ResetVolumeList();
  if (list.SlotCount() != kCarvedSlot) return nullptr;
  carved_ = MakeCarvedVolume(scan.Device());
  if (!list.AddVolume(carved_, true)) return nullptr;
  carvedLive_ = true;
  return &list;
}

void ScanAssembly::AddVisibleVolumes(DiskScan& scan) {
  partitions_.AddRealPartInfo(scan, classifier_ ? &classifier_->Store() : nullptr);
}

bool ScanAssembly::Assemble(DiskScan& scan) {
  counts_ = {};
  structures_.clear();
  const PartInfo& device = scan.Device();
  {
    std::lock_guard lock(liveMutex_);
    if (!carvedLive_) carved_ = MakeCarvedVolume(device);
  }
  if (!classifier_) return true;

  // Size determinations still waiting end with the data at hand.
  classifier_->Carving().FinishPending([&](const CarveState& finished) { classifier_->Store().UpdateHit(finished); });
  std::vector<SignatureHit> hits = classifier_->Store().CollectHits(false, false, device);
  counts_.collected = static_cast<u32>(hits.size());
  if (!std::is_sorted(hits.begin(), hits.end(), ByLba)) std::stable_sort(hits.begin(), hits.end(), ByLba);
  const std::size_t before = hits.size();
  std::erase_if(hits, [&](const SignatureHit& hit) { return !scan.HitInScope(hit.lba, IsFileHit(hit)); });
  counts_.outOfScope = static_cast<u32>(before - hits.size());

  const std::size_t unfiltered = hits.size();
  FilterHitsByOptions(hits, scan.Param());
  counts_.filtered = static_cast<u32>(unfiltered - hits.size());
  counts_.fileHits = static_cast<u32>(std::count_if(hits.begin(), hits.end(), IsFileHit));
  // Embedded copies go before the sizes by distance are given, so only
  // sizes the files state themselves decide what lies inside them.
  counts_.nested = DropNestedHits(hits, device.EndLba());
  counts_.gapSized = FillHitSizes(hits, device.EndLba());
  {
    DevHandle dev;
    const bool open = OpenPartDev(device, dev);
    std::vector<u8> sectors;
    counts_.markedEnds = TrimToMarkedEnds(hits, [&](u64 byteOffset, std::span<u8> into) -> std::size_t {
      if (!open || into.empty()) return 0;
      const u64 lba = byteOffset / kSectorBytes;
      const u64 skip = byteOffset % kSectorBytes;
      const u64 count = (skip + into.size() + kSectorBytes - 1) / kSectorBytes;
      // Nothing past the scanned range is the file's.
      if (lba >= device.EndLba()) return 0;
      const u64 readable = std::min<u64>(count, device.EndLba() - lba);
      sectors.resize(static_cast<std::size_t>(readable * kSectorBytes));
      if (!ReadDevSector(dev, sectors, lba, static_cast<u32>(readable))) return 0;
      const std::size_t n = static_cast<std::size_t>(std::min<u64>(into.size(), readable * kSectorBytes - skip));
      std::memcpy(into.data(), sectors.data() + skip, n);
      return n;
    });
    if (open) CloseDev(dev);
  }

  for (const SignatureHit& hit : hits) {
    if (!IsStructureHit(hit)) continue;
    structures_.push_back(hit);
    ++counts_.byKind[hit.type];
  }
  counts_.structures = static_cast<u32>(structures_.size());
  // NTFS index entries take the data of a carved file of their type and
  // size; the NTFS listings below add those they lack.
  NtfsWalkState& indx = scan.Walk().ntfs;
  const IndxPairing pairing = PairIndxWithCarved(CarvedSpansOfHits(hits), indx);
  counts_.indxItems = pairing.items;
  counts_.indxPaired = pairing.matched;
  // Partitions from the boot sectors and partition tables kept here, with
  // their files, come before the carved files (a file a listed partition
  // already holds is then not carved twice).
  partitions_.HandFileTagFinded(scan, structures_, classifier_->Store());

  counts_.carvedFiles = BuildCarvedVolume(hits, classifier_->Carving(), carved_);
  // The paired entries no listing took, filed by their parent folder.
  indxVolume_ = PartInfo{};
  counts_.indxFiled = FileIndxItems(device, partitions_.PendingNtfsListing(), indx, indxVolume_);
  indx.SetIndxMatchingActive(false);
  indx.ClearIndxFolders();

  LogF(
      "Assembly: %u hits (%u out of scope, %u switched off), %u file hits (%u sized to the next hit, %u of them "
      "cut where their content ends, %u nested copies), %u carved files; structures kept %u (boot NTFS %u FAT16 %u "
      "FAT32 %u exFAT %u, tables %u, FILE "
      "records %u, index records %u, FAT directory sectors %u, exFAT directory runs %u); index entries %u, %u "
      "paired, %u filed by folder",
      counts_.collected, counts_.outOfScope, counts_.filtered, counts_.fileHits, counts_.gapSized, counts_.markedEnds,
      counts_.nested, counts_.carvedFiles, counts_.structures, counts_.byKind[223], counts_.byKind[226],
      counts_.byKind[227], counts_.byKind[230], counts_.byKind[221] + counts_.byKind[222], counts_.byKind[224],
      counts_.byKind[225], counts_.byKind[229], counts_.byKind[231], counts_.indxItems, counts_.indxPaired,
      counts_.indxFiled);
  return true;
}

void ScanAssembly::Publish(DiskScan& /*scan*/) {
  VolumeList& list = GetVolumeList();
  if (!PublishCarvedVolume(carved_, list)) return;
  partitions_.Publish(list);
  if (indxVolume_.FileTable) {
    PartInfo other = std::move(indxVolume_);
    indxVolume_ = PartInfo{};
    FinishFileTree(other, list, true);
  }
  // A deleted file that its listing shows is not offered a second time as
  // a file found by its content.
  if (const u32 dropped = DropCarvedCopiesOfDeleted(list); dropped != 0) {
    LogF("Carved files: %u found again as deleted files of a listing, left out", dropped);
    list.RelabelRoot(kCarvedSlot);
    list.BroadcastToListeners(nullptr, CatalogueNotice::kCarvedGrew, kCarvedSlot, 0);
  }
}

std::shared_ptr<ScanAssembly> InstallDeepScanPlugins(ScanPlugins& plugins) {
  std::shared_ptr<SectorClassifier> classifier = MakeSectorClassifier();
  auto assembly = std::make_shared<ScanAssembly>(classifier);
  plugins.classifier = classifier;
  plugins.assemble = [assembly](DiskScan& scan) { return assembly->Assemble(scan); };
  plugins.publish = [assembly](DiskScan& scan) { assembly->Publish(scan); };
  plugins.addVisibleVolumes = [assembly](DiskScan& scan) { assembly->AddVisibleVolumes(scan); };
  return assembly;
}

namespace {
std::mutex& DeepScanAssemblyMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ScanAssembly>& DeepScanAssemblySlot() {
  static std::shared_ptr<ScanAssembly> assembly;
  return assembly;
}
}  // namespace

void SetDeepScanAssembly(std::shared_ptr<ScanAssembly> assembly) {
  std::lock_guard lock(DeepScanAssemblyMutex());
  DeepScanAssemblySlot() = std::move(assembly);
}

std::shared_ptr<ScanAssembly> GetDeepScanAssembly() {
  std::lock_guard lock(DeepScanAssemblyMutex());
  return DeepScanAssemblySlot();
}

}  // namespace solvane
