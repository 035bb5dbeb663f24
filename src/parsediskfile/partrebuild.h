// Lost partitions rebuilt from what a deep scan found: the entries of
// extended boot records, and NTFS, FAT and exFAT boot sectors (primary or
// backup copies), each checked against the structures it points to before it
// counts; and the volumes the scanned range already shows through its
// partition table. Every partition start is taken once per scan: the first
// claim wins, so a partition found through its table entry, its boot sector,
// its backup and as a visible volume is listed once.
//
// Three moments of a scan add partitions:
//   - at the start (results shown while scanning): the visible volumes of
//     the range, listed and published at once (AddRealPartInfo);
//   - while scanning (the same option): each NTFS, FAT32 or exFAT boot
//     sector the classifier keeps, when it starts a sound volume that no one
//     claimed, listed and published at once (AddPartLive);
//   - at the end: the visible volumes not listed yet, then the partitions of
//     every EBR and boot sector found (OrganizePartKeyInfo), filtered by the
//     scan's options and range (FilterParts) and listed (ParseFileSys).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

class DiskScan;
class FoundStore;
class VolumeList;
struct ScanParam;

// Where a partition came from.
enum class PartOrigin : u8 {
  kTableEntry,        // an entry of an extended boot record found by the scan
  kBootSector,        // a boot sector at the partition's start
  kBackupBootSector,  // a backup copy (NTFS: last sector; FAT32: +6; exFAT: +12)
  kVisible,           // a volume of the range's own partition table
};
// "table entry", "boot sector", "backup boot sector", "visible volume".
const char* PartOriginText(PartOrigin origin);

// The partition starts taken in one scan.
class ClaimedStarts {
 public:
  // True when lba was already claimed; otherwise claims it and answers false.
  bool ClaimPartStart(u64 lba);
  bool Claimed(u64 lba) const;
  // Gives a start back (a partition that could not be listed while scanning
  // is tried again at the end).
  void Release(u64 lba);
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::set<u64> starts_;
};

// ---------------------------------------------------------------------------
// Boot sectors checked against their volume

// The file system of a boot sector met by the deep scan: the boot-sector
// tests, which look at no disk geometry (volumes formatted on image files,
// cameras and small cards write whatever they like there). Such a sector
// starts no partition until the structures it points to are found where it
// says (MatchBootSector).
FileSystemKind FoundBootSectorKind(ByteView sector);

// Whether a volume of boot's kind starts at start: the structures its boot
// sector points to are where it says. NTFS: more than half of the first 32
// MFT records carry their own number. FAT: the first (or second) FAT begins
// like a table of this width. exFAT: the root directory holds the bitmap
// and up-case entries, and the FAT begins with the media byte. Unreadable
// sectors fail the test.
bool NtfsVolumeAt(DevHandle& dev, ByteView boot, u64 start);
bool FatVolumeAt(DevHandle& dev, ByteView boot, u64 start);
bool ExfatVolumeAt(DevHandle& dev, ByteView boot, u64 start);

struct BootSectorMatch {
  u64 start = 0;  // the volume's first sector
  FileSystemKind kind = FileSystemKind::kNone;
  bool backup = false;  // boot is the backup copy, found past the start
};
// The volume a boot sector found at lba belongs to: the volume starting at
// lba, or the one whose backup copy lies at lba. Nothing when neither test
// holds.
std::optional<BootSectorMatch> MatchBootSector(DevHandle& dev, ByteView boot, u64 lba);

// A partition record (kind 3 of device's DevicePath) from a boot sector found
// at lba: the volume it starts or backs up, filled in by the file system's
// volume builder; its label the "LocalDisk" text when it has none. A sector
// following one that reads "USBC" (a USB reader's command block in the data)
// counts one sector earlier. False when the boot sector starts no volume.
bool PartFromBootSector(const PartInfo& device, DevHandle& dev, ByteView boot, u64 lba, PartInfo& out,
                        PartOrigin* origin = nullptr);

// The file system a partition-table entry's type names, deciding 0x07 by
// the boot sector (exFAT or NTFS); kNone for types the program does not read.
FileSystemKind FsKindOfEntry(u8 type, ByteView boot);

// A partition record from one entry of the table at tableLba: the entry's
// range, boot flag and kind, the boot sector read at its start (an extended
// entry reads none) and the fields its file system's builder fills. False
// when the boot sector cannot be read.
bool PartFromTableEntry(PartInfo& out, const PartInfo& device, DevHandle& dev, const PartEntry& entry, u64 tableLba);

// ---------------------------------------------------------------------------
// Assembly at the end of a scan

struct RebuiltPart {
  PartInfo part;
  PartOrigin origin = PartOrigin::kBootSector;
  u64 foundAt = 0;  // the LBA of the table or boot sector it came from
};

// Partitions from the structure hits (in LBA order): the entries of every
// EBR (not the MBR's; extended entries skipped) whose partition holds a
// recognised boot sector, then every NTFS, FAT and exFAT boot sector that
// starts or backs up a sound volume. A start already taken, in this list or
// by claims, is dropped; the others are claimed.
std::vector<RebuiltPart> OrganizePartKeyInfo(const std::vector<SignatureHit>& hits, const FoundStore& store,
                                             const PartInfo& device, DevHandle& dev, ClaimedStarts& claims);

// Whether the scan's options keep a file system: FAT (option 2), NTFS (3),
// exFAT (4); every other kind is kept.
bool OptionsKeepFs(const ScanParam& param, FileSystemKind kind);

// Drops the partitions whose file system the options exclude and those that
// start outside the scanned range (which reaches down to sector 0 when it
// begins within the first 2 GiB).
void FilterParts(const PartInfo& device, const ScanParam& param, std::vector<RebuiltPart>& parts);

// The items of a listed volume that count for keeping it: every record but
// the root and the lost-files folder whose name does not begin with '$'.
u32 CountFoundItems(const PartInfo& volume);

// Whether a listed volume stays among volumeCount listed at the end of a
// scan: when more than 8 were listed, one with at most 2 items goes.
bool KeptAmong(std::size_t volumeCount, const PartInfo& volume);

// The volumes the range's own partition table shows (the scanned volume
// itself, or the volumes of a scanned disk or image that lie wholly in the
// range), of the file systems the program lists.
PartInfoList ListVolumesInRange(const PartInfo& device);

// A scan of a folder, not of sectors.
bool IsFolderSource(const PartInfo& device);

// ---------------------------------------------------------------------------
// One scan's partitions

// One partition a scan produced, for the front ends.
struct RebuiltPartition {
  u32 index = 0;  // 1, 2, ... in the order they were found
  u64 start = 0;
  u64 sectors = 0;
  FileSystemKind fs = FileSystemKind::kNone;
  std::u16string label;
  PartOrigin origin = PartOrigin::kBootSector;
  u64 foundAt = 0;
  bool live = false;    // added while scanning
  bool listed = false;  // its file system was listed
  u32 files = 0;        // files the listing holds
  // The published volumes holding its files (volume-list slots).
  std::vector<u32> slots;
};

class PartitionRebuild {
 public:
  // What the live steps need from the assembly: the catalogue, with the
  // carved-files volume already in its place, or null when nothing may be
  // published yet.
  using LiveCatalogue = std::function<VolumeList*(DiskScan& scan)>;
  void SetLiveCatalogue(LiveCatalogue catalogue) { liveCatalogue_ = std::move(catalogue); }

  // A scan begins: no start claimed, nothing found yet.
  void BeginScan();

  // The visible volumes of the range, listed and published now (results
  // shown while scanning); then the boot sectors that store already holds (a
  // loaded scan) offered as AddPartLive does.
  void AddRealPartInfo(DiskScan& scan, const FoundStore* store);

  // The classifier kept an NTFS, FAT32 or exFAT boot sector at lba: the
  // partition it starts is listed and published at once when it is sound,
  // unclaimed, inside the scanned range and of a kept file system. True when
  // a partition was published.
  bool AddPartLive(DiskScan& scan, u32 type, u64 lba, ByteView sector);

  // The end of a scan: the visible volumes not yet listed, then the
  // partitions of the structure hits, each listed. They wait for Publish.
  void HandFileTagFinded(DiskScan& scan, const std::vector<SignatureHit>& structures, const FoundStore& store);

  // Publishes the partitions of HandFileTagFinded (after the carved files'
  // slot): each listing that holds files gets a slot.
  void Publish(VolumeList& list);

  // Every partition of the last scan, live ones first.
  std::vector<RebuiltPartition> Partitions() const;
  // Partitions waiting for Publish.
  std::size_t PendingCount() const;
  // The NTFS listing waiting for Publish that takes the files known from
  // index entries: the first one of deleted files, else the first one. Null
  // when none waits. Valid until Publish; the worker's own.
  PartInfo* PendingNtfsListing();

 private:
  struct Pending {
    std::size_t report = 0;  // index into report_
    PartInfo volume;
  };
  // Lists a partition's file system and hands on the volumes to show;
  // answers whether the listing succeeded.
  bool ListAndPick(DiskScan& scan, PartInfo& part, PartInfoList& out);
  std::size_t Report(const PartInfo& part, PartOrigin origin, u64 foundAt, bool live);
  void PublishNow(VolumeList& list, std::size_t report, PartInfoList& volumes);

  LiveCatalogue liveCatalogue_;
  ClaimedStarts claims_;
  mutable std::mutex mutex_;
  bool visibleListed_ = false;
  std::vector<RebuiltPartition> report_;
  std::vector<Pending> pending_;
};

}  // namespace solvane
