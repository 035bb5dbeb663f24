/*
 * Rebuilds the partitions of a scanned device from what the scan found: partition entries in
 * extended boot records, and primary or backup boot sectors of NTFS, exFAT and FAT. Before a
 * partition record is built, each boot sector is confirmed by reading what it points at: NTFS MFT
 * records that carry their own numbers, a FAT table that starts with the media entry, or an exFAT
 * root that starts with bitmap and upcase entries. PartitionRebuild keeps three things under one
 * mutex: the claimed start sectors, the report of partitions, and the volumes waiting to be
 * published. BeginScan resets them. AddRealPartInfo lists the visible volumes, AddPartLive adds
 * partitions met during the scan, HandFileTagFinded organizes the remaining evidence afterwards,
 * and Publish moves the waiting volumes into the volume list. A start sector claimed by one of
 * these paths is never listed again by another.
 */
#include "parsediskfile/partrebuild.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/records.h"
#include "catalogue/volumelist.h"
#include "config/langtext.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/foundstore.h"
#include "parsediskfile/scanprogress.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/fattable.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "parsefilesystem/recyclebin.h"
#include "parsefilesystem/volumes.h"
#include "storage/bootlayout.h"
#include "storage/exfatlayout.h"
#include "storage/fssectors.h"
#include "storage/parttable.h"

namespace solvane {

namespace {

// Boot sector fields (FAT and NTFS share the first ones).
using bootsec::kBytesPerSector;
using bootsec::kMedia;
using bootsec::kOemName;
using bootsec::kSectorsPerCluster;
using fatboot::kFatCount;
using fatboot::kFatSize16;
using fatboot::kFatSize32;
using fatboot::kReservedSectors;
using fatboot::kRootEntries;
using fatboot::kTotalSectors16;
using fatboot::kTotalSectors32;
constexpr std::size_t kNtfsTotalSectors = ntfsboot::kTotalSectors;
constexpr std::size_t kNtfsMftCluster = ntfsboot::kMftCluster;
constexpr std::size_t kNtfsRecordSize = ntfsboot::kClustersPerRecord;
constexpr std::size_t kExfatVolumeLength = exfatboot::kVolumeLength;
constexpr std::size_t kExfatFatOffset = exfatboot::kFatOffset;
constexpr std::size_t kExfatHeapOffset = exfatboot::kHeapOffset;
constexpr std::size_t kExfatRootCluster = exfatboot::kRootCluster;
constexpr std::size_t kExfatClusterShift = exfatboot::kClusterShift;

// Where the backup copies lie, in the volume's own sectors.
constexpr u64 kFat32BackupSector = 6;
constexpr u64 kExfatBackupSector = 12;

// NTFS: of the first 32 MFT records, more than 16 must carry their number.
constexpr u32 kMftRecordsChecked = 32;
// The test is strict: at least 17 of the 32 records must match.
constexpr u32 kMftRecordsNeeded = 16;
constexpr std::size_t kMftRecordNumber = ntfs::kRecNumber;
// FAT12/16: of entries 2..255, more than 192 must be free, the next
// cluster or an end of chain.
constexpr u32 kFatEntriesChecked = 256;
// Entries 2..255 make 254 checked entries, and strictly more than 192 of them must be sound.
constexpr u32 kFatEntriesNeeded = 192;
// FatShapeOf gives the table 12-bit entries when the volume's data cluster count is at or below
// this value.
constexpr u64 kFat12MaxClusters = 4084;
// Far beyond any real volume: a field this large comes from a damaged or
// hostile sector and is refused before any arithmetic.
constexpr u64 kMaxFieldSectors = 1ull << 48;

// exFAT root directory entries.
constexpr u8 kExfatBitmapEntry = exfatdir::kBitmap;
constexpr u8 kExfatUpcaseEntry = exfatdir::kUpcase;
constexpr u8 kExfatFirstBenign = exfatdir::kGuid;  // volume GUID, TexFAT padding, access control table
constexpr u8 kExfatLastBenign = exfatdir::kAccessControl;
constexpr std::size_t kDirEntryBytes = exfatdir::kEntryBytes;
constexpr u32 kEntriesPerSector = exfatdir::kEntriesPerSector;
// The first byte of the exFAT FAT's entry 0; ExfatVolumeAt requires it.
constexpr u8 kExfatMedia = 0xF8;

// More partitions than this and the nearly empty ones go.
constexpr std::size_t kManyPartitions = 8;
// A volume with this many items or fewer, as CountFoundItems counts them, is nearly empty.
constexpr u32 kNearlyEmptyItems = 2;

// Beyond this in the first 2 GiB of a device, the scanned range reaches down
// to sector 0 for the partitions it keeps.
constexpr u64 kLowRangeStart = 0x400000;

// Bytes of one logical sector (512 .. 4096), 0 for anything else.
u32 LogicalSectorBytes(ByteView boot) {
  const u16 n = boot.U16(kBytesPerSector);
  return (n == 512 || n == 1024 || n == 2048 || n == 4096) ? n : 0;
}

bool IsNtfsOem(ByteView boot) { return boot.Equals(kOemName, "NTFS"); }
bool IsExfatOem(ByteView boot) { return boot.Equals(kOemName, "EXFAT"); }

// count is in 512-byte sectors. The buffer is resized and zero-filled before the read, so its
// length is always count * kSectorBytes.
bool ReadSectors(DevHandle& dev, std::vector<u8>& buffer, u64 lba, u32 count) {
  buffer.assign(static_cast<std::size_t>(count) * kSectorBytes, 0);
  return ReadDevSector(dev, buffer, lba, count);
}

// ---- NTFS

u32 NtfsRecordBytes(ByteView boot, u32 clusterBytes) {
  const u8 v = boot.U8(kNtfsRecordSize);
  u64 bytes = 0;
  // The byte has two meanings. From 0x80 up it is a power of two: 2^(256 - v) bytes, so 0xF6 gives
  // 2^10 = 1024. Below 0x80 it counts clusters: 1 with 4096-byte clusters gives 4096. Only 1024,
  // 2048 and 4096 pass; anything else answers 0.
  if (v >= 0x80) {
    const u32 shift = 256u - v;
    // Guards the shift: v = 0x80 would give a shift of 128, which a 64-bit value cannot take.
    if (shift < 32) bytes = u64{1} << shift;
  } else {
    bytes = static_cast<u64>(v) * clusterBytes;
  }
  return (bytes == 1024 || bytes == 2048 || bytes == 4096) ? static_cast<u32>(bytes) : 0;
}

// The volume's sectors (512 bytes) as its boot sector counts them.
u64 NtfsVolumeSectors(ByteView boot) {
  const u32 bps = LogicalSectorBytes(boot);
  const u64 total = boot.U64(kNtfsTotalSectors);
  // Zero means no volume; both MatchBootSector and PartFromBootSector reject a zero count.
  if (bps == 0 || total == 0 || total >= kMaxFieldSectors) return 0;
  // Scales logical sectors to 512-byte ones: 1,000 sectors of 4096 bytes give 8,000.
  return total * (bps / kSectorBytes);
}

// ---- FAT

struct FatShape {
  u32 units = 1;  // 512-byte sectors per logical sector
  u64 reserved = 0;
  u32 fats = 0;
  u64 fatSize = 0;  // logical sectors of one FAT
  u64 total = 0;    // logical sectors of the volume
  bool fat32 = false;
  // 12, 16 or 32; FatShapeOf lowers 16 to 12 for volumes with few clusters.
  u32 entryBits = 16;
};

// Answers false when the sector size is not one of the four, when sectors per cluster is zero or
// not a power of two, or when the reserved count, the FAT count or the FAT size is zero.
bool FatShapeOf(ByteView boot, FatShape& out) {
  const u32 bps = LogicalSectorBytes(boot);
  const u8 spc = boot.U8(kSectorsPerCluster);
  // spc & (spc - 1) is zero only for powers of two: 8 & 7 = 0, but 6 & 5 = 4.
  if (bps == 0 || spc == 0 || (spc & (spc - 1)) != 0) return false;
  out.units = bps / kSectorBytes;
  out.reserved = boot.U16(kReservedSectors);
  out.fats = boot.U8(kFatCount);
  const u64 rootEntries = boot.U16(kRootEntries);
  // The 16-bit fields win when nonzero. The 32-bit ones are read only when the 16-bit field is 0,
  // as FAT32 and large volumes leave it.
  out.fatSize = boot.U16(kFatSize16) != 0 ? boot.U16(kFatSize16) : boot.U32(kFatSize32);
  out.total = boot.U16(kTotalSectors16) != 0 ? boot.U16(kTotalSectors16) : boot.U32(kTotalSectors32);
  if (out.reserved == 0 || out.fats == 0 || out.fatSize == 0) return false;
  // A root directory with no fixed entries marks FAT32.
  out.fat32 = rootEntries == 0;
  out.entryBits = out.fat32 ? 32 : 16;
  if (!out.fat32) {
    // Root directory sectors, rounded up: 512 entries of 32 bytes in 512-byte sectors take 32
    // sectors.
    const u64 rootSectors = (rootEntries * kDirEntryBytes + bps - 1) / bps;
    const u64 meta = out.reserved + out.fats * out.fatSize + rootSectors;
    // Data clusters are (total - meta) / spc. Example: 2,880 total, 1 reserved, 2 FATs of 9 and 14
    // root sectors leave 2,847 clusters at spc 1, under 4084, so FAT12. When total does not exceed
    // meta, the entries stay 16-bit.
    if (out.total > meta && (out.total - meta) / spc <= kFat12MaxClusters) out.entryBits = 12;
  }
  return true;
}

// Entry i of a FAT12 or FAT16 table.
u32 FatEntry(ByteView table, u32 bits, u32 i) {
  if (bits == 16) return table.U16(static_cast<std::size_t>(i) * 2);
  // FAT12 packs two entries into three bytes, and entry i starts at byte i*3/2. Even entries take
  // the low 12 bits of the 16-bit word there, odd ones the high 12. So i = 3 reads the word at
  // byte 4 and shifts it right by 4.
  const std::size_t at = static_cast<std::size_t>(i) * 3 / 2;
  const u16 pair = table.U16(at);
  return (i & 1) != 0 ? static_cast<u32>(pair >> 4) : static_cast<u32>(pair & 0x0FFF);
}

// The first sectors of a FAT12/16 table: the media entry, then mostly free
// entries, chains running to the next cluster and chain ends. (A volume of
// small files has many chain ends; they count as sound entries.)
bool LooksLikeSmallFat(ByteView table, const FatShape& shape, u8 media) {
  const u32 bits = shape.entryBits;
  const u32 mask = bits == 16 ? 0xFFFF : 0x0FFF;
  const u32 endOfChain = bits == 16 ? 0xFFF8 : 0x0FF8;
  // Entry 0 holds the media byte in its low 8 bits with the rest of the mask set: 0xFFF8 for FAT16
  // and 0xFF8 for FAT12 when the media is 0xF8.
  if (FatEntry(table, bits, 0) != ((mask & ~0xFFu) | media)) return false;
  u32 sound = 0;
  for (u32 i = 2; i < kFatEntriesChecked; ++i) {
    const u32 v = FatEntry(table, bits, i);
    // A sound entry is free (0), points at the next cluster, or is at or above the end-of-chain
    // mark.
    if (v == 0 || v == i + 1 || v >= endOfChain) ++sound;
  }
  return sound > kFatEntriesNeeded;
}

// Two sectors hold entries 0..255 for both FAT16 (512 bytes) and FAT12 (384 bytes). FAT32 tables
// go through RepairUsbcFat and are then tested on their first sector alone.
bool FatTableAt(DevHandle& dev, u64 lba, const FatShape& shape, u8 media) {
  std::vector<u8> table;
  if (!ReadSectors(dev, table, lba, 2)) return false;
  if (shape.fat32) {
    RepairUsbcFat(table);
    return PassesFat32SanityTest(ByteView(table.data(), kSectorBytes));
  }
  return LooksLikeSmallFat(ByteView(table.data(), table.size()), shape, media);
}

// ---- exFAT

bool LooksLikeExfatRoot(ByteView sector) {
  // An entry's type is the first byte of each 32-byte entry.
  auto type = [&](u32 entry) { return sector.U8(static_cast<std::size_t>(entry) * kDirEntryBytes); };
  u32 next = 0;
  // A volume label entry may come first; then bitmap and upcase must sit at entries 1 and 2,
  // otherwise at 0 and 1.
  if (IsExfatLabelEntry(sector.Sub(0, kDirEntryBytes)) && type(1) == kExfatBitmapEntry &&
      type(2) == kExfatUpcaseEntry) {
    next = 3;
  } else if (type(0) == kExfatBitmapEntry && type(1) == kExfatUpcaseEntry) {
    next = 2;
  } else {
    return false;
  }
  // Entries a formatter may add after the fixed ones (a volume GUID).
  while (next < kEntriesPerSector && type(next) >= kExfatFirstBenign && type(next) <= kExfatLastBenign) ++next;
  // An empty root ends here; otherwise entry sets follow.
  return next == kEntriesPerSector || type(next) == 0 || IsExfatDirSector(sector, next);
}

// ---- Partitions

// What a partition record keeps of the scanned device, and what it must not.
void FinishPartRecord(const PartInfo& device, PartInfo& part) {
  part.DevicePath = device.DevicePath;
  part.DevKind = DeviceKind::kPartition;
  // The device's path, letter, listings and run tables are dropped. BuildVolume's fallback copies
  // the device record, and a found partition must not share those tables with it.
  part.VolumePath.clear();
  part.HasLetter = 0;
  part.FileTable.reset();
  part.FatTable.reset();
  part.AllocBitmap.reset();
  part.MftRunTable.reset();
  part.VolumeMode = 0;
  part.Shown = 0;
  // A missing label falls back to the localized LocalDisk text, and a missing display name to the
  // label.
  if (part.VolumeLabel.empty()) part.VolumeLabel = GetLangText("LocalDisk");
  if (part.DisplayName.empty()) part.DisplayName = part.VolumeLabel;
}

// The volume builder of kind over boot; a record of the range alone for a
// kind without one.
void BuildVolume(const PartInfo& device, DevHandle& dev, ByteView boot, FileSystemKind kind, u64 start, u64 count,
                 PartInfo& out) {
  // A builder may be absent or fail. Either way the fallback copies the device record and keeps at
  // most one sector of the boot sector.
  const VolumeBuilders& b = GetVolumeBuilders();
  bool built = false;
  if (kind == FileSystemKind::kNtfs && b.ntfs) {
    built = b.ntfs(device, dev, boot, start, count, out);
  } else if (kind == FileSystemKind::kExfat && b.exfat) {
    built = b.exfat(device, dev, boot, start, count, out);
  } else if (IsFatKind(kind) && b.fat) {
    built = b.fat(device, dev, boot, start, count, out);
  }
  if (!built) {
    out = device;
    out.FsKind = kind;
    out.FsName = FsNameOfKind(kind);
    std::copy_n(boot.data(), std::min<std::size_t>(boot.size(), kSectorBytes), out.BootSector.begin());
  }
  // Range and kind are set after both paths, overriding whatever a builder wrote.
  out.StartLba = start;
  out.SectorCount = count;
  out.FsKind = kind;
}

// Hands on the volumes of a listed partition that are shown: the listing
// as it stands (a listing is not split into normal and deleted files here),
// or in the recycle-bin mode its recycle-bin view when it has one. The listed
// record stays whole for the partition report (its file table is shared).
void PickListings(PartInfo& listed, ScanMode mode, PartInfoList& out) {
  if (mode != ScanMode::kRecycleBin) {
    // Deleted-files mode takes only the deleted files; other modes split or keep the listing
    // whole, as SplitListings answers.
    const ListingPick pick = mode == ScanMode::kDeletedFiles ? ListingPick::kDeletedOnly
                             : SplitListings()               ? ListingPick::kSplit
                                                             : ListingPick::kWhole;
    PickVolumeListing(pick, listed, out);
    return;
  }
  PartInfo view;
  // out gains nothing when no recycle-bin view can be built.
  if (BuildRecycleView(listed, view)) out.push_back(std::move(view));
}

// These are the signature hit types that are handed to PartFromBootSector.
bool IsBootSectorKind(u32 type) {
  return type == kKindNtfsBoot || type == kKindFat16Boot || type == kKindFat32Boot || type == kKindExfatBoot;
}

std::u16string LangOr(const char* key) {
  std::u16string text = GetLangText(key);
  // A key missing from the language table shows as its own text.
  return text.empty() ? ToUtf16(key) : text;
}

}  // namespace

FileSystemKind FoundBootSectorKind(ByteView s) { return BootSectorKind(s); }

const char* PartOriginText(PartOrigin origin) {
  switch (origin) {
    case PartOrigin::kTableEntry: return "table entry";
    case PartOrigin::kBootSector: return "boot sector";
    case PartOrigin::kBackupBootSector: return "backup boot sector";
    case PartOrigin::kVisible: return "visible volume";
  }
  // Reached only for a value outside the enum's named cases.
  return "";
}

bool ClaimedStarts::ClaimPartStart(u64 lba) {
  std::lock_guard lock(mutex_);
  // Answers true when lba was already claimed. The first caller gets false and holds the start
  // from then on.
  return !starts_.insert(lba).second;
}

bool ClaimedStarts::Claimed(u64 lba) const {
  std::lock_guard lock(mutex_);
  return starts_.count(lba) != 0;
}

void ClaimedStarts::Release(u64 lba) {
  std::lock_guard lock(mutex_);
  // Lets a later attempt claim the start again; AddPartLive does this after a failed listing.
  starts_.erase(lba);
}

void ClaimedStarts::Clear() {
  std::lock_guard lock(mutex_);
  starts_.clear();
}

// ---------------------------------------------------------------------------

bool NtfsVolumeAt(DevHandle& dev, ByteView boot, u64 start) {
  // Confirms an NTFS boot sector by its MFT: it reads 32 records at the MFT and counts those whose
  // record-number field equals their index.
  const u32 bps = LogicalSectorBytes(boot);
  const u8 spc = boot.U8(kSectorsPerCluster);
  const u64 mftCluster = boot.U64(kNtfsMftCluster);
  // mftCluster is bounded before it is multiplied, so the sector arithmetic cannot overflow.
  if (bps == 0 || spc == 0 || (spc & (spc - 1)) != 0 || mftCluster >= kMaxFieldSectors) return false;
  const u32 clusterBytes = bps * spc;
  const u32 recordBytes = NtfsRecordBytes(boot, clusterBytes);
  if (recordBytes == 0) return false;
  // Clusters become 512-byte sectors. With spc 8 and 512-byte sectors, MFT cluster 786,432 lies
  // 6,291,456 sectors past start.
  const u64 mftLba = start + mftCluster * (clusterBytes / kSectorBytes);
  std::vector<u8> records;
  // 32 records of 1024 bytes read 64 sectors.
  if (!ReadSectors(dev, records, mftLba, kMftRecordsChecked * recordBytes / kSectorBytes)) return false;
  const ByteView view(records.data(), records.size());
  u32 own = 0;
  for (u32 i = 0; i < kMftRecordsChecked; ++i) {
    if (view.U32(static_cast<std::size_t>(i) * recordBytes + kMftRecordNumber) == i) ++own;
  }
  return own > kMftRecordsNeeded;
}

bool FatVolumeAt(DevHandle& dev, ByteView boot, u64 start) {
  FatShape shape;
  if (!FatShapeOf(boot, shape)) return false;
  const u8 media = boot.U8(kMedia);
  // The first FAT follows the reserved sectors, scaled to 512-byte units: 32 reserved sectors of
  // 4096 bytes put it 256 sectors in.
  const u64 first = start + shape.reserved * shape.units;
  if (FatTableAt(dev, first, shape, media)) return true;
  // The second copy is tried only when there are exactly two FATs, so a damaged first table does
  // not reject the volume.
  if (shape.fats != 2 || shape.fatSize >= kMaxFieldSectors) return false;
  return FatTableAt(dev, first + shape.fatSize * shape.units, shape, media);
}

bool ExfatVolumeAt(DevHandle& dev, ByteView boot, u64 start) {
  const u32 shift = boot.U8(kExfatClusterShift);
  const u64 rootCluster = boot.U32(kExfatRootCluster);
  // Cluster numbers start at 2, and root cluster 2 lies at the heap offset itself.
  if (shift > 25 || rootCluster < 2) return false;
  // Example: heap offset 32,768, root cluster 5 and shift 6 give 32,768 + 3 * 64 = 32,960 sectors
  // past start.
  const u64 rootLba = start + boot.U32(kExfatHeapOffset) + ((rootCluster - 2) << shift);
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSectorSkipUsbc(dev, sector, rootLba, 1)) return false;
  if (!LooksLikeExfatRoot(ByteView(sector.data(), sector.size()))) return false;
  // The first byte of the FAT must then be the media value.
  if (!ReadDevSector(dev, sector, start + boot.U32(kExfatFatOffset), 1)) return false;
  return sector[0] == kExfatMedia;
}

// Tries the sector first as a primary boot sector, then as a backup. It answers the volume's start
// and whether the backup matched. The OEM name picks NTFS or exFAT; anything else goes through the
// FAT shape.
std::optional<BootSectorMatch> MatchBootSector(DevHandle& dev, ByteView boot, u64 lba) {
  if (!HasBootSignature(boot)) return std::nullopt;
  if (IsNtfsOem(boot)) {
    if (NtfsVolumeAt(dev, boot, lba)) return BootSectorMatch{lba, FileSystemKind::kNtfs, false};
    // The backup lies in the volume's last sector, the one past the count.
    const u64 total = NtfsVolumeSectors(boot);
    // A backup at lba = start + total gives start = lba - total; the lba >= total test keeps the
    // subtraction from wrapping.
    if (total != 0 && lba >= total && NtfsVolumeAt(dev, boot, lba - total)) {
      return BootSectorMatch{lba - total, FileSystemKind::kNtfs, true};
    }
    return std::nullopt;
  }
  if (IsExfatOem(boot)) {
    if (ExfatVolumeAt(dev, boot, lba)) return BootSectorMatch{lba, FileSystemKind::kExfat, false};
    // exFAT's backup boot region begins 12 sectors into the volume.
    if (lba >= kExfatBackupSector && ExfatVolumeAt(dev, boot, lba - kExfatBackupSector)) {
      return BootSectorMatch{lba - kExfatBackupSector, FileSystemKind::kExfat, true};
    }
    return std::nullopt;
  }
  FatShape shape;
  if (!FatShapeOf(boot, shape)) return std::nullopt;
  FileSystemKind kind = FoundBootSectorKind(boot);
  // When the signature kind is not a FAT kind, an empty root entry count gives FAT32 and anything
  // else FAT16.
  if (!IsFatKind(kind)) kind = shape.fat32 ? FileSystemKind::kFat32 : FileSystemKind::kFat16;
  if (FatVolumeAt(dev, boot, lba)) return BootSectorMatch{lba, kind, false};
  // The FAT32 backup lies 6 logical sectors in; with 4096-byte sectors that is 48 sectors of 512
  // bytes.
  const u64 backup = kFat32BackupSector * shape.units;
  if (shape.fat32 && lba >= backup && FatVolumeAt(dev, boot, lba - backup)) {
    return BootSectorMatch{lba - backup, kind, true};
  }
  return std::nullopt;
}

bool PartFromBootSector(const PartInfo& device, DevHandle& dev, ByteView boot, u64 lba, PartInfo& out,
                        PartOrigin* origin) {
  // A USB reader that returned its command block shifted the data by one.
  if (lba != 0 && IsUsbcSector(dev, lba - 1)) --lba;
  const std::optional<BootSectorMatch> match = MatchBootSector(dev, boot, lba);
  if (!match) return false;
  u64 count = 0;
  // The volume length in 512-byte sectors comes from each kind's own field: NTFS is scaled, exFAT
  // is taken as stored, and FAT is logical sectors times units.
  if (match->kind == FileSystemKind::kNtfs) {
    count = NtfsVolumeSectors(boot);
  } else if (match->kind == FileSystemKind::kExfat) {
    count = boot.U64(kExfatVolumeLength);
  } else {
    FatShape shape;
    // The result goes unchecked because MatchBootSector already passed FatShapeOf on this same
    // sector.
    FatShapeOf(boot, shape);
    count = shape.total * shape.units;
  }
  if (count == 0 || count >= kMaxFieldSectors) return false;
  PartInfo part;
  BuildVolume(device, dev, boot, match->kind, match->start, count, part);
  // EntryKind 0 here, against 2 for extended and 3 for table entries in PartFromTableEntry.
  part.BootFlag = 0;
  part.EntryKind = 0;
  part.VolumeSerial = BootSectorSerial(boot, match->kind);
  FinishPartRecord(device, part);
  out = std::move(part);
  if (origin != nullptr) *origin = match->backup ? PartOrigin::kBackupBootSector : PartOrigin::kBootSector;
  return true;
}

// Maps an MBR type byte, hidden variants included. 0x07 is shared by NTFS and exFAT, so the OEM
// name decides. Unknown types still give NTFS when the OEM name says so.
FileSystemKind FsKindOfEntry(u8 type, ByteView boot) {
  switch (type) {
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x14:
    case 0x16:
    case 0x1E: return FileSystemKind::kFat16;
    case 0x0B:
    case 0x0C:
    case 0x1B:
    case 0x1C: return FileSystemKind::kFat32;
    case 0x07: return IsExfatOem(boot) ? FileSystemKind::kExfat : FileSystemKind::kNtfs;
    case 0x17: return FileSystemKind::kNtfs;
    default: break;
  }
  return IsNtfsOem(boot) ? FileSystemKind::kNtfs : FileSystemKind::kNone;
}

bool PartFromTableEntry(PartInfo& out, const PartInfo& device, DevHandle& dev, const PartEntry& entry, u64 tableLba) {
  // Entry starts are relative to the table's sector: start 63 in a table at 1,000,000 gives
  // 1,000,063.
  const u64 start = tableLba + entry.start;
  PartInfo part;
  // An extended entry gets a bare range record with no boot sector.
  if (IsExtendedType(entry.type)) {
    part = device;
    part.StartLba = start;
    part.SectorCount = entry.size;
    part.FsKind = FileSystemKind::kNone;
    part.BootSector.fill(0);
    part.EntryKind = 2;
  } else {
    std::array<u8, kSectorBytes> sector{};
    // This path fails only when the first sector cannot be read.
    if (!ReadDevSector(dev, sector, start, 1)) return false;
    const ByteView boot(sector.data(), sector.size());
    FileSystemKind kind = FsKindOfEntry(entry.type, boot);
    // What the boot sector says wins over the entry's type: its file system
    // is the one that can be listed.
    const FileSystemKind found = FoundBootSectorKind(boot);
    if (found != FileSystemKind::kNone) kind = found;
    BuildVolume(device, dev, boot, kind, start, entry.size, part);
    part.VolumeSerial = BootSectorSerial(boot, kind);
    part.EntryKind = 3;
  }
  // 0x80 is the active flag.
  part.BootFlag = entry.bootFlag == 0x80 ? 1 : 0;
  FinishPartRecord(device, part);
  out = std::move(part);
  return true;
}

// ---------------------------------------------------------------------------

std::vector<RebuiltPart> OrganizePartKeyInfo(const std::vector<SignatureHit>& hits, const FoundStore& store,
                                             const PartInfo& device, DevHandle& dev, ClaimedStarts& claims) {
  // Table entries are gathered before boot sectors, and any start already gathered is skipped. So
  // a table entry wins over a boot sector that gives the same start.
  std::vector<RebuiltPart> parts;
  auto taken = [&](u64 start) {
    return std::any_of(parts.begin(), parts.end(), [&](const RebuiltPart& p) { return p.part.StartLba == start; });
  };
  // The entries of extended boot records.
  for (const SignatureHit& hit : hits) {
    if (hit.type != kKindEbr) continue;
    const SectorCopy* copy = store.SectorCopyOf(hit);
    if (copy == nullptr) continue;
    const ByteView table(copy->data(), copy->size());
    for (int k = 0; k < 4; ++k) {
      const PartEntry entry = ReadPartEntry(table, k);
      if (!IsValidPartEntry(entry) || IsExtendedType(entry.type)) continue;
      // Checked before any read of the device.
      if (taken(hit.lba + entry.start)) continue;
      RebuiltPart p;
      if (!PartFromTableEntry(p.part, device, dev, entry, hit.lba)) continue;
      // Entries whose first sector is not a recognised boot sector are dropped.
      if (FoundBootSectorKind(p.part.Boot()) == FileSystemKind::kNone) continue;
      p.origin = PartOrigin::kTableEntry;
      p.foundAt = hit.lba;
      parts.push_back(std::move(p));
    }
  }
  // Boot sectors, primary and backup copies.
  for (const SignatureHit& hit : hits) {
    if (!IsBootSectorKind(hit.type) || taken(hit.lba)) continue;
    const SectorCopy* copy = store.SectorCopyOf(hit);
    if (copy == nullptr) continue;
    RebuiltPart p;
    if (!PartFromBootSector(device, dev, ByteView(copy->data(), copy->size()), hit.lba, p.part, &p.origin)) continue;
    // Checked again with the derived start, since a backup hit lies past its volume's start.
    if (taken(p.part.StartLba)) continue;
    p.foundAt = hit.lba;
    parts.push_back(std::move(p));
  }
  for (RebuiltPart& p : parts) {
    // Moves a start back one sector when the sector before it is a USB command block. This applies
    // to starts from both paths.
    if (p.part.StartLba != 0 && IsUsbcSector(dev, p.part.StartLba - 1)) --p.part.StartLba;
  }
  // Claims are made last. A start already claimed, by a visible or live partition or by an earlier
  // candidate here, drops the candidate. The claims made here stay held.
  std::erase_if(parts, [&](const RebuiltPart& p) { return claims.ClaimPartStart(p.part.StartLba); });
  return parts;
}

bool OptionsKeepFs(const ScanParam& param, FileSystemKind kind) {
  if (kind == FileSystemKind::kNtfs) return param.On(kOptAnalyseNtfs);
  if (kind == FileSystemKind::kExfat) return param.On(kOptAnalyseExfat);
  if (IsFatKind(kind)) return param.On(kOptAnalyseFat);
  // Kinds with no option of their own, such as kNone, are always kept.
  return true;
}

void FilterParts(const PartInfo& device, const ScanParam& param, std::vector<RebuiltPart>& parts) {
  // A device starting at or below sector 0x400000 (2 GiB of 512-byte sectors) is searched from
  // sector 0; otherwise from its own start.
  const u64 lower = device.StartLba <= kLowRangeStart ? 0 : device.StartLba;
  // An EndLba of 0 gives upper 0, so only starts at sector 0 stay.
  const u64 upper = device.EndLba() == 0 ? 0 : device.EndLba() - 1;
  std::erase_if(parts, [&](const RebuiltPart& p) {
    return !OptionsKeepFs(param, p.part.FsKind) || p.part.StartLba < lower || p.part.StartLba > upper;
  });
}

u32 CountFoundItems(const PartInfo& volume) {
  if (!volume.FileTable) return 0;
  const FoundFileTable& table = *volume.FileTable;
  u32 items = 0;
  // Counts ids from 1 below nextId, skipping the root, the lost folder, missing records and names
  // beginning with '$'.
  for (u32 id = 1; id < table.nextId; ++id) {
    if (id == kRootId || id == kLostFolderId) continue;
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (rec == nullptr) continue;
    const std::u16string_view name = rec->name.view();
    if (!name.empty() && name.front() == u'$') continue;
    ++items;
  }
  return items;
}

bool KeptAmong(std::size_t volumeCount, const PartInfo& volume) {
  // With up to 8 volumes all stay; beyond that only those with more than 2 items.
  return volumeCount <= kManyPartitions || CountFoundItems(volume) > kNearlyEmptyItems;
}

bool IsFolderSource(const PartInfo& device) {
  // Callers return early for these sources and rebuild nothing from their sectors.
  return (device.DevKind == DeviceKind::kFolder || device.DevKind == DeviceKind::kDesktop) &&
         device.SourcePath.size() > 3;
}

PartInfoList ListVolumesInRange(const PartInfo& device) {
  auto listable = [](FileSystemKind kind) {
    return kind == FileSystemKind::kNtfs || kind == FileSystemKind::kExfat || IsFatKind(kind);
  };
  PartInfoList volumes;
  // Sources other than disks and images answer themselves when listable. Disks and images answer
  // the listable partitions lying wholly inside the device's range.
  if (device.DevKind != DeviceKind::kDisk && device.DevKind != DeviceKind::kImage) {
    if (listable(device.FsKind)) volumes.push_back(device);
    return volumes;
  }
  DevHandle dev;
  if (!OpenPartDev(device, dev)) return volumes;
  for (PartInfo& p : ListSourcePartitions(device, dev)) {
    if (listable(p.FsKind) && p.StartLba >= device.StartLba && p.EndLba() <= device.EndLba()) {
      volumes.push_back(std::move(p));
    }
  }
  CloseDev(dev);
  return volumes;
}

// ---------------------------------------------------------------------------

void PartitionRebuild::BeginScan() {
  std::lock_guard lock(mutex_);
  // visibleListed_ false lets HandFileTagFinded list the visible volumes when AddRealPartInfo has
  // not.
  claims_.Clear();
  visibleListed_ = false;
  report_.clear();
  pending_.clear();
}

std::size_t PartitionRebuild::Report(const PartInfo& part, PartOrigin origin, u64 foundAt, bool live) {
  RebuiltPartition r;
  // index is 1-based; the answer is the 0-based position that PublishNow and the pending entries
  // use.
  r.index = static_cast<u32>(report_.size() + 1);
  r.start = part.StartLba;
  r.sectors = part.SectorCount;
  r.fs = part.FsKind;
  r.label = part.VolumeLabel;
  r.origin = origin;
  r.foundAt = foundAt;
  r.live = live;
  report_.push_back(std::move(r));
  return report_.size() - 1;
}

bool PartitionRebuild::ListAndPick(DiskScan& scan, PartInfo& part, PartInfoList& out) {
  // Each attempt gets a fresh file table. Even a failed listing is handed to PickListings, and the
  // caller decides what to do from the answer.
  part.FileTable = std::make_shared<FoundFileTable>();
  const bool listed = ParseVolume(scan.State(), part, scan.Walk());
  if (!listed)
    LogF("Partition at %llu: its %s file system could not be listed", static_cast<unsigned long long>(part.StartLba),
         FsKindText(part.FsKind));
  PickListings(part, scan.Mode(), out);
  return listed;
}

void PartitionRebuild::PublishNow(VolumeList& list, std::size_t report, PartInfoList& volumes) {
  for (PartInfo& volume : volumes) {
    // Each volume that FinishFileTree accepts becomes the list's last slot. It is recorded under
    // the report entry together with its file total.
    if (!FinishFileTree(volume, list, true)) continue;
    report_[report].slots.push_back(list.SlotCount() - 1);
    report_[report].files += volume.FileTable ? volume.FileTable->fileTotal : 0;
  }
}

void PartitionRebuild::AddRealPartInfo(DiskScan& scan, const FoundStore* store) {
  // Imaging scans list nothing.
  if (scan.Mode() == ScanMode::kImaging) return;
  // With a live catalogue, volumes appear at once; without one they wait in pending_ until
  // Publish.
  VolumeList* list = liveCatalogue_ ? liveCatalogue_(scan) : nullptr;
  {
    std::lock_guard lock(mutex_);
    visibleListed_ = true;
    for (PartInfo& volume : ListVolumesInRange(scan.Device())) {
      // A stop ends the listing early, and volumes not reached stay unclaimed.
      if (scan.State().load() == kScanStopped) break;
      if (claims_.ClaimPartStart(volume.StartLba)) continue;
      PartInfoList out;
      if (!ListAndPick(scan, volume, out)) continue;
      const std::size_t report = Report(volume, PartOrigin::kVisible, volume.StartLba, list != nullptr);
      report_[report].listed = true;
      if (list != nullptr) {
        PublishNow(*list, report, out);
      } else {
        for (PartInfo& v : out) pending_.push_back({report, std::move(v)});
      }
    }
    LogF("Add real part info: %zu visible volumes", report_.size());
  }
  // What a loaded scan had already found.
  if (store == nullptr) return;
  // Boot-sector hits of a loaded scan go through AddPartLive, which takes mutex_ itself, so this
  // loop runs outside the locked block.
  for (const SignatureHit& hit : store->CollectHits(true, false, scan.Device())) {
    if (scan.State().load() == kScanStopped) break;
    if (!IsBootSectorKind(hit.type)) continue;
    if (const SectorCopy* copy = store->SectorCopyOf(hit)) {
      AddPartLive(scan, hit.type, hit.lba, ByteView(copy->data(), copy->size()));
    }
  }
}

bool PartitionRebuild::AddPartLive(DiskScan& scan, u32 type, u64 lba, ByteView sector) {
  (void)type;
  const PartInfo& device = scan.Device();
  if (IsFolderSource(device)) return false;
  PartInfo part;
  PartOrigin origin = PartOrigin::kBootSector;
  {
    DevHandle dev;
    // The device handle is opened only for the match and closed before the lock is taken.
    if (!OpenPartDev(device, dev)) return false;
    const bool made = PartFromBootSector(device, dev, sector, lba, part, &origin);
    CloseDev(dev);
    if (!made) return false;
  }
  if (part.StartLba < device.StartLba || part.StartLba > device.EndLba()) return false;
  if (!OptionsKeepFs(scan.Param(), part.FsKind)) return false;
  std::lock_guard lock(mutex_);
  // Claim, then list, both under the lock; a start claimed earlier answers false.
  if (claims_.ClaimPartStart(part.StartLba)) return false;
  PartInfoList out;
  if (!ListAndPick(scan, part, out)) {
    // Not shown now; the end of the scan tries it again.
    claims_.Release(part.StartLba);
    return false;
  }
  VolumeList* list = liveCatalogue_ ? liveCatalogue_(scan) : nullptr;
  // The report takes the first picked listing's record when there is one, else the built part.
  const std::size_t report = Report(out.empty() ? part : out.front(), origin, lba, list != nullptr);
  report_[report].listed = true;
  LogF("Partition found while scanning: %s at %llu, %llu sectors (%s at %llu)", FsKindText(report_[report].fs),
       static_cast<unsigned long long>(report_[report].start), static_cast<unsigned long long>(report_[report].sectors),
       PartOriginText(origin), static_cast<unsigned long long>(lba));
  if (list != nullptr) {
    PublishNow(*list, report, out);
    if (scan.FrontEnd() != nullptr) scan.FrontEnd()->ResultsRefresh();
  } else {
    for (PartInfo& v : out) pending_.push_back({report, std::move(v)});
  }
  return true;
}

void PartitionRebuild::HandFileTagFinded(DiskScan& scan, const std::vector<SignatureHit>& structures,
                                         const FoundStore& store) {
  const PartInfo& device = scan.Device();
  std::lock_guard lock(mutex_);
  // The volumes already shown in the range, when they were not listed at the
  // start.
  if (!visibleListed_ && scan.Mode() != ScanMode::kImaging) {
    visibleListed_ = true;
    for (PartInfo& volume : ListVolumesInRange(device)) {
      if (claims_.ClaimPartStart(volume.StartLba)) continue;
      PartInfoList out;
      if (!ListAndPick(scan, volume, out)) continue;
      const std::size_t report = Report(volume, PartOrigin::kVisible, volume.StartLba, false);
      report_[report].listed = true;
      for (PartInfo& v : out) pending_.push_back({report, std::move(v)});
    }
  }
  if (IsFolderSource(device)) return;

  // The status text is posted before the rebuild starts.
  PostStatusText(scan.Mailbox(), LangOr("OrganizePartKeyInfo"), LangOr("PrepairRecoverFile"), u"");
  std::vector<RebuiltPart> parts;
  {
    DevHandle dev;
    if (OpenPartDev(device, dev)) {
      // claims_ is passed in so candidates skip starts already listed, and the starts kept here
      // are claimed.
      parts = OrganizePartKeyInfo(structures, store, device, dev, claims_);
      CloseDev(dev);
    }
  }
  const std::size_t organized = parts.size();
  FilterParts(device, scan.Param(), parts);
  LogF("OrganizePartKeyInfo: %zu partitions from tables and boot sectors, %zu kept", organized, parts.size());
  for (RebuiltPart& p : parts) {
    if (scan.State().load() == kScanStopped) break;
    PartInfoList out;
    // Unlike live adds, a failed listing is still reported (listed false), and whatever
    // PickListings gave is queued.
    const bool listed = ListAndPick(scan, p.part, out);
    const std::size_t report = Report(p.part, p.origin, p.foundAt, false);
    report_[report].listed = listed;
    if (!out.empty()) report_[report].label = out.front().VolumeLabel;
    for (PartInfo& v : out) pending_.push_back({report, std::move(v)});
  }

  // Many partitions: the nearly empty ones go.
  const std::size_t before = pending_.size();
  // before counts every pending volume, visible ones queued earlier included. With more than 8,
  // each one with 2 or fewer items goes, yet its claim stays.
  std::erase_if(pending_, [before](const Pending& p) { return !KeptAmong(before, p.volume); });
  if (pending_.size() != before) {
    LogF("Partitions: %zu of %zu dropped as nearly empty", before - pending_.size(), before);
  }
}

void PartitionRebuild::Publish(VolumeList& list) {
  std::lock_guard lock(mutex_);
  // Volumes go one at a time, so each lands under its own report entry.
  for (Pending& p : pending_) {
    PartInfoList one;
    one.push_back(std::move(p.volume));
    PublishNow(list, p.report, one);
  }
  pending_.clear();
}

// Prefers a pending NTFS volume with VolumeMode 2, else the first pending NTFS one; null when
// there is none. The pointer leads into pending_ and holds only until pending_ changes.
PartInfo* PartitionRebuild::PendingNtfsListing() {
  std::lock_guard lock(mutex_);
  PartInfo* first = nullptr;
  for (Pending& p : pending_) {
    if (p.volume.FsKind != FileSystemKind::kNtfs) continue;
    if (p.volume.VolumeMode == 2) return &p.volume;
    if (first == nullptr) first = &p.volume;
  }
  return first;
}

std::vector<RebuiltPartition> PartitionRebuild::Partitions() const {
  std::lock_guard lock(mutex_);
  // A copy, taken under the lock.
  return report_;
}

std::size_t PartitionRebuild::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace solvane
