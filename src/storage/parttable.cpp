/*
 * Finds the volumes and the unused space on a disk or image by walking its partition table and
 * probing the first sector of each place the table names. WalkPartitionTable picks GPT or MBR from
 * sector 0, and the MBR walk follows EBR chains recursively. Every candidate range goes through
 * ProbeRegion, which hands a recognised boot sector to one of the process-wide VolumeBuilders (the
 * basic boot-sector builders until SetVolumeBuilders installs others) and otherwise yields a plain
 * region record. Each walk keeps only the finds that lie wholly inside the caller's gaps, turns
 * what is left of those gaps into region records, and appends everything sorted by start.
 */
#include "storage/parttable.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "storage/bootsector.h"
#include "storage/gptlayout.h"

namespace solvane {

namespace {

// Any EBR chain deeper than this is damaged or made to loop.
constexpr int kMaxEbrDepth = 128;

// A function-local static, so the default builders exist before any caller needs them;
// SetVolumeBuilders replaces them in place, and every later ProbeRegion uses the replacement.
VolumeBuilders& Builders() {
  static VolumeBuilders builders{MakeBasicNtfsPartInfo, MakeBasicFatPartInfo, MakeBasicExfatPartInfo,
                                 DecideVolumeKindFromBoot};
  return builders;
}

bool ReadSector(DevHandle& dev, u64 lba, std::array<u8, kSectorBytes>& sector) {
  return ReadDevSector(dev, sector, lba, 1);
}

// True only when [start, start + count) lies wholly within one gap; a range that straddles two
// adjacent gaps counts as outside.
bool InsideAnyGap(const GapList& gaps, u64 start, u64 count) {
  return std::any_of(gaps.begin(), gaps.end(),
                     [&](const Interval& g) { return start >= g.start && start + count <= g.end; });
}

// Stable, so records with the same start keep the order they were appended in.
void SortByStart(PartInfoList& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.StartLba < b.StartLba; });
}

// Every other field is copied from the disk record, so a region keeps the disk's names, numbers
// and path; the file-system fields are cleared so that nothing later takes it for a volume.
PartInfo RegionRecord(const PartInfo& disk, u64 start, u64 count) {
  PartInfo r = disk;
  r.StartLba = start;
  r.SectorCount = count;
  r.FreeSectors = 0;
  r.DevKind = DeviceKind::kRegion;
  r.DevicePath = disk.DevicePath;
  r.FsKind = FileSystemKind::kNone;
  r.BootSector.fill(0);
  return r;
}

// Follows one EBR and the links it holds. Logical entries count from the EBR that holds them,
// links from the extended partition's start: with extStart 2048 and an EBR at 2048, a logical
// entry at 63 lies at 2111, and a link at 5000 leads to the EBR at 7048.
void WalkEbrChain(const PartInfo& disk, DevHandle& dev, u64 ebrSector, u64 extStart, PartInfoList& out,
                  std::set<u64>& visited, int depth) {
  // Both the depth cap and the visited set stop a chain whose links point back to an earlier EBR;
  // because the set is shared, each EBR is read at most once per WalkEbr call.
  if (depth >= kMaxEbrDepth || !visited.insert(ebrSector).second) {
    LogF("EBR chain cut at %llu (depth %d)", static_cast<unsigned long long>(ebrSector), depth);
    return;
  }
  std::array<u8, kSectorBytes> sector{};
  if (!ReadSector(dev, ebrSector, sector)) return;
  const ByteView view(sector.data(), sector.size());
  // A sector without the boot signature ends the chain without a log line.
  if (!HasBootSignature(view)) return;
  // Starts at the EBR itself, so the first gap measured is the space between this EBR and its
  // first entry.
  u64 prevEnd = ebrSector;  // end of the previous entry, on the disk
  for (int i = 0; i < mbr::kEntries; ++i) {
    const PartEntry e = ReadPartEntry(view, i);
    if (e.type == 0) continue;
    // Free space in front of the entry. A logical entry counts from its own
    // EBR, a link from the start of the extended partition: the gap ends
    // where the entry begins on the disk.
    const u64 gapStart = prevEnd;
    const u64 entryStart = (IsExtendedType(e.type) ? extStart : ebrSector) + e.start;
    // Gaps of kMinRegionSectors or fewer sectors are never probed, and an entry that begins before
    // the previous one ended gets no gap probe.
    if (entryStart > gapStart && entryStart - gapStart > kMinRegionSectors) {
      PartInfo probed;
      if (ProbeRegion(disk, dev, gapStart, entryStart - gapStart, probed)) out.push_back(std::move(probed));
    }
    if (IsExtendedType(e.type)) {
      WalkEbrChain(disk, dev, extStart + e.start, extStart, out, visited, depth + 1);
    } else {
      PartInfo probed;
      if (ProbeRegion(disk, dev, ebrSector + e.start, e.size, probed)) {
        // EntryKind 3 marks a record found through a table entry; WalkMbr and WalkGpt set it for
        // their entries too.
        probed.EntryKind = 3;
        probed.BootFlag = e.bootFlag == mbr::kBootable;
        out.push_back(std::move(probed));
      }
    }
    prevEnd = entryStart + e.size;
  }
}

}  // namespace

void SetVolumeBuilders(VolumeBuilders builders) { Builders() = std::move(builders); }
const VolumeBuilders& GetVolumeBuilders() { return Builders(); }

// The rebuilt kinds share the names of the kinds they rebuild, and kinds without an on-disk file
// system get an empty name; the trailing return covers values outside the enum.
std::u16string FsNameOfKind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kNtfs: return u"NTFS";
    case FileSystemKind::kFat12: return u"FAT12";
    case FileSystemKind::kFat16: return u"FAT16";
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32: return u"FAT32";
    case FileSystemKind::kExfat:
    case FileSystemKind::kRebuiltExfat: return u"exFat";
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved: return u"";
  }
  return u"";
}

// Unlike FsNameOfKind, this names the view and carved kinds and spells exFAT with an upper-case
// AT.
const char* FsKindText(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kNtfs: return "NTFS";
    case FileSystemKind::kFat12: return "FAT12";
    case FileSystemKind::kFat16: return "FAT16";
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32: return "FAT32";
    case FileSystemKind::kExfat:
    case FileSystemKind::kRebuiltExfat: return "exFAT";
    case FileSystemKind::kViewTable: return "view";
    case FileSystemKind::kCarved: return "carved";
    case FileSystemKind::kNone: return "";
  }
  return "";
}

// FAT12 and FAT16 read their serial at one shared offset; kinds without a boot sector yield 0.
u32 BootSectorSerial(ByteView boot, FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kNtfs: return boot.U32(ntfsboot::kSerial);
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16: return boot.U32(fatboot::kFat16Serial);
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32: return boot.U32(fatboot::kFat32Serial);
    case FileSystemKind::kExfat:
    case FileSystemKind::kRebuiltExfat: return boot.U32(exfatboot::kSerial);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved: return 0;
  }
  return 0;
}

// With label "DATA", place "*" and fsName "FAT32" this gives "DATA (*: FAT32)"; an empty label or
// one over 31 characters is dropped, leaving " (*: FAT32)" with its leading space.
std::u16string VolumeDisplayName(const std::u16string& label, const std::u16string& place,
                                 const std::u16string& fsName) {
  std::u16string name;
  if (!label.empty() && label.size() <= 31) name = label;
  name += u" (";
  name += place;
  name += u": ";
  name += fsName;
  name += u")";
  return name;
}

namespace {

// The label in the boot sector ("NO NAME" means none).
std::u16string BootLabel(ByteView boot, std::size_t offset) {
  std::u16string label = AsciiTrimmed(boot.Sub(offset, fatboot::kLabelBytes));
  if (label == u"NO NAME") label.clear();
  return label;
}

// Resets out to a copy of base, then sets what the boot sector alone tells. DisplayName stays as
// base had it, so each builder sets or clears it itself; the label and the free space are cleared
// for the builder or a later parser to fill.
void FillFromBoot(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 count, FileSystemKind kind,
                  PartInfo& out) {
  out = base;
  out.StartLba = start;
  out.SectorCount = count;
  // At most one sector is copied; a shorter boot view leaves the rest of BootSector as base had
  // it.
  std::copy_n(boot.data(), std::min<std::size_t>(boot.size(), kSectorBytes), out.BootSector.begin());
  out.FsKind = kind;
  out.FsName = FsNameOfKind(kind);
  out.DevicePath = dev.path;
  out.DevKind = DeviceKind::kPartition;
  out.VolumeSerial = BootSectorSerial(boot, kind);
  out.FreeSectors = 0;
  out.VolumeLabel.clear();
}

}  // namespace

// The size is the FAT total times the sector ratio, capped at limit: 4096-byte logical sectors
// over 512-byte device sectors give a ratio of 8, and a logical sector size at or below ours gives
// 1.
bool MakeBasicFatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  // Totals count logical sectors, which may be larger than ours.
  const u64 ratio = std::max<u32>(BootBytesPerSector(boot), kSectorBytes) / kSectorBytes;
  const u64 total = FatTotalSectors(boot);
  FileSystemKind kind = FatBootKind(boot);
  // A sector that FatBootKind cannot settle is called FAT16 when it lists root-directory entries,
  // and FAT32 otherwise.
  if (kind == FileSystemKind::kNone) {
    kind = boot.U16(fatboot::kRootEntries) != 0 ? FileSystemKind::kFat16 : FileSystemKind::kFat32;
  }
  FillFromBoot(base, dev, boot, start, std::min(total * ratio, limit), kind, out);
  // FAT12 reads its label at the FAT16 offset.
  out.VolumeLabel = BootLabel(boot, kind == FileSystemKind::kFat32 ? fatboot::kFat32Label : fatboot::kFat16Label);
  out.DisplayName = out.VolumeLabel;
  return true;
}

bool MakeBasicNtfsPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  // The total counts the volume's own sectors, which may be larger than ours.
  const u64 ratio = std::max<u32>(BootBytesPerSector(boot), kSectorBytes) / kSectorBytes;
  const u64 total = boot.U64(ntfsboot::kTotalSectors);
  // Compares against limit / ratio instead of multiplying first, so a huge total cannot overflow:
  // with limit 1,000,000 and ratio 8, a total of 200,000 exceeds 125,000, so the size becomes the
  // limit.
  const u64 sectors = total > limit / ratio ? limit : total * ratio;
  FillFromBoot(base, dev, boot, start, std::min(sectors, limit), FileSystemKind::kNtfs, out);
  out.FsName = u"NTFS";
  out.DisplayName.clear();
  return true;
}

bool MakeBasicExfatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  // The volume length is taken as stored, with no sector ratio applied, and capped at limit.
  FillFromBoot(base, dev, boot, start, std::min(boot.U64(exfatboot::kVolumeLength), limit), FileSystemKind::kExfat,
               out);
  out.DisplayName.clear();
  return true;
}

// Tries the sector at the start, then the partition's last sector for an NTFS copy, then start + 6
// for a FAT copy, then start + 12 for an exFAT copy, and stops at the first one recognised. view
// aliases sector, so each read replaces what it sees. When dev.lastLba is 0, only the last-sector
// read is tried. On false, kind stays kNone and part.BootSector is unchanged.
bool DecideVolumeKindFromBoot(DevHandle& dev, PartInfo& part, FileSystemKind& kind) {
  kind = FileSystemKind::kNone;
  std::array<u8, kSectorBytes> sector{};
  const ByteView view(sector.data(), sector.size());
  const u64 base = part.StartLba;
  auto accept = [&](FileSystemKind k) {
    kind = k;
    std::copy(sector.begin(), sector.end(), part.BootSector.begin());
    return true;
  };
  if (dev.lastLba != 0 && ReadDevSector(dev, sector, base, 1)) {
    const FileSystemKind k = BootSectorKind(view);
    if (k != FileSystemKind::kNone) return accept(k);
    LogF("No boot sector at %llu (%s)", static_cast<unsigned long long>(base), BootRefusalText(view).c_str());
  }
  if (part.SectorCount > 0 && ReadDevSector(dev, sector, base + part.SectorCount - 1, 1) && IsNtfsBootSector(view)) {
    return accept(FileSystemKind::kNtfs);
  }
  if (dev.lastLba > 6 && ReadDevSector(dev, sector, base + 6, 1)) {
    if (const FileSystemKind k = FatBootKind(view); k != FileSystemKind::kNone) return accept(k);
  }
  if (dev.lastLba > 12 && ReadDevSector(dev, sector, base + 12, 1) && IsExfatBootSector(view)) {
    return accept(FileSystemKind::kExfat);
  }
  return false;
}

// Returns false when nothing is worth listing: count 0, or no recognised file system and fewer
// than kMinRegionSectors sectors.
bool ProbeRegion(const PartInfo& base, DevHandle& dev, u64 start, u64 count, PartInfo& out) {
  if (count == 0) return false;
  std::array<u8, kSectorBytes> sector{};
  ReadSector(dev, start, sector);  // an unreadable sector stays zero: a plain region
  const ByteView view(sector.data(), sector.size());
  const VolumeBuilders& b = Builders();
  // A recognised file system is listed whatever its size; the minimum is for
  // space that holds none.
  switch (BootSectorKind(view)) {
    // limit is count, so no builder sizes the volume past the range probed.
    case FileSystemKind::kNtfs: return b.ntfs(base, dev, view, start, count, out);
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: return b.fat(base, dev, view, start, count, out);
    case FileSystemKind::kExfat: return b.exfat(base, dev, view, start, count, out);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: break;
  }
  if (count < kMinRegionSectors) return false;
  out = RegionRecord(base, start, count);
  // A sector that has the boot signature but no recognised file system is still marked as a
  // partition, with FsKind kNone.
  if (HasBootSignature(view)) out.DevKind = DeviceKind::kPartition;
  return true;
}

// Each call gets a fresh visited set, so loop detection covers this chain only.
void WalkEbr(const PartInfo& disk, DevHandle& dev, u64 ebrSector, u64 extStart, PartInfoList& out) {
  std::set<u64> visited;
  WalkEbrChain(disk, dev, ebrSector, extStart, out, visited, 0);
}

// Each found record splits the first gap that holds it wholly, and a record that fits no gap
// leaves the gaps unchanged. Example: gap [0, 1000000) and a partition [2048, 502048) leave [0,
// 2048), only 2048 sectors, which is dropped, and [502048, 1000000), which becomes a region.
void SubtractFound(const PartInfo& disk, GapList& gaps, const PartInfoList& found, PartInfoList& regions) {
  for (const PartInfo& p : found) {
    const u64 pStart = p.StartLba;
    const u64 pEnd = p.StartLba + p.SectorCount;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      const Interval g = gaps[i];
      if (pStart < g.start || pEnd > g.end) continue;
      gaps.erase(gaps.begin() + static_cast<std::ptrdiff_t>(i));
      const Interval left{g.start, pStart};
      const Interval right{pEnd, g.end};
      // Right goes in first and left then goes in at the same index, so the two pieces keep
      // ascending order where the gap stood.
      if (right.size() > kMinRegionSectors) gaps.insert(gaps.begin() + static_cast<std::ptrdiff_t>(i), right);
      if (left.size() > kMinRegionSectors) gaps.insert(gaps.begin() + static_cast<std::ptrdiff_t>(i), left);
      break;
    }
  }
  // Gaps that no record touched are listed as well when they are large enough.
  for (const Interval& g : gaps) {
    if (g.size() > kMinRegionSectors) regions.push_back(RegionRecord(disk, g.start, g.size()));
  }
}

namespace {

// Drops the probed records that are not wholly inside a gap (probed is moved from), lists the rest
// of the gaps as regions, and appends the sorted result after whatever out already held.
void KeepInsideGapsAndFinish(const PartInfo& disk, const GapList& gaps, PartInfoList& probed, PartInfoList& out) {
  PartInfoList kept;
  for (PartInfo& p : probed) {
    if (InsideAnyGap(gaps, p.StartLba, p.SectorCount)) kept.push_back(std::move(p));
  }
  // Works on a copy, because the caller's gaps are const.
  GapList remaining = gaps;
  PartInfoList regions;
  SubtractFound(disk, remaining, kept, regions);
  PartInfoList result = std::move(kept);
  for (PartInfo& r : regions) result.push_back(std::move(r));
  SortByStart(result);
  for (PartInfo& r : result) out.push_back(std::move(r));
}

}  // namespace

// Unlike WalkGpt, this probes every entry first and filters by gap only at the end, in
// KeepInsideGapsAndFinish.
void WalkMbr(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out) {
  std::array<u8, kSectorBytes> sector{};
  if (!ReadSector(dev, 0, sector)) return;
  const ByteView view(sector.data(), sector.size());
  PartInfoList probed;
  // prevEnd starts at 0, so the space before the first entry is probed too when it exceeds the
  // minimum.
  u64 prevEnd = 0;
  for (int i = 0; i < mbr::kEntries; ++i) {
    const PartEntry e = ReadPartEntry(view, i);
    if (!IsProbedPartEntry(e)) continue;
    if (e.start > prevEnd && e.start - prevEnd > kMinRegionSectors) {
      PartInfo p;
      if (ProbeRegion(disk, dev, prevEnd, e.start - prevEnd, p)) probed.push_back(std::move(p));
    }
    if (IsExtendedType(e.type)) {
      // For a primary extended entry, the first EBR sits at the extended partition's own start, so
      // both arguments are e.start.
      WalkEbr(disk, dev, e.start, e.start, probed);
    } else {
      PartInfo p;
      // An entry of an unknown type or under the minimum size counts only
      // when a file system lies there.
      if (ProbeRegion(disk, dev, e.start, e.size, p) && (IsValidPartEntry(e) || p.FsKind != FileSystemKind::kNone)) {
        p.EntryKind = 3;
        p.BootFlag = e.bootFlag == mbr::kBootable;
        probed.push_back(std::move(p));
      }
    }
    // Widened before the addition, so start plus size is summed in 64 bits.
    prevEnd = static_cast<u64>(e.start) + e.size;
  }
  KeepInsideGapsAndFinish(disk, gaps, probed, out);
}

namespace {

// Falls back to the default GptArray when LBA 1 is unreadable (without a log line) or its header
// is refused, because CheckGptHeader leaves out at the default on any fault.
GptArray GptArrayOf(DevHandle& dev) {
  GptArray a;
  std::array<u8, kSectorBytes> sector{};
  if (!ReadSector(dev, gpt::kHeaderLba, sector)) return a;
  const ByteView header(sector.data(), sector.size());
  if (const GptFault fault = CheckGptHeader(header, dev.lastLba, a); fault != GptFault::kNone) {
    LogF("GPT header refused (%s): the usual entry array is read", GptFaultText(fault));
  }
  return a;
}

}  // namespace

void WalkGpt(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out) {
  const GptArray array = GptArrayOf(dev);
  // The default 128 entries of 128 bytes give 16384 bytes, which is 32 sectors of 512 bytes; an
  // accepted header is capped at kMaxArrayBytes, so the u32 sector count cannot wrap.
  const u64 bytes = static_cast<u64>(array.count) * array.entryBytes;
  const u32 sectors = static_cast<u32>((bytes + kSectorBytes - 1) / kSectorBytes);
  std::vector<u8> entries(static_cast<std::size_t>(sectors) * kSectorBytes);
  // A short or failed read leaves zeros, and zero entries are skipped.
  ReadDevSector(dev, entries, array.lba, sectors);
  const ByteView view(entries.data(), entries.size());
  PartInfoList probed;
  for (u32 i = 0; i < array.count; ++i) {
    const ByteView e = view.Sub(static_cast<std::size_t>(i) * array.entryBytes, array.entryBytes);
    const u64 first = e.U64(gpt::kEntryFirstLba);
    const u64 last = e.U64(gpt::kEntryLastLba);
    // Skips unused entries (all zero, so first is 0), reversed ranges and ranges that end past the
    // device's last LBA.
    if (first == 0 || last <= first || last > dev.lastLba) continue;
    // The last LBA is inclusive: first 2048 and last 4095 give 2048 sectors.
    const u64 count = last - first + 1;
    // Filtering by gap before probing means no sector outside the caller's gaps is read.
    if (!InsideAnyGap(gaps, first, count)) continue;
    PartInfo p;
    if (!ProbeRegion(disk, dev, first, count, p)) continue;
    // Space without a file system counts from the minimum size on.
    if (p.FsKind == FileSystemKind::kNone && last - first < kMinRegionSectors) continue;
    p.EntryKind = 3;
    probed.push_back(std::move(p));
  }
  KeepInsideGapsAndFinish(disk, gaps, probed, out);
}

const char* GptFaultText(GptFault fault) {
  switch (fault) {
    case GptFault::kNone: return "none";
    case GptFault::kNoSignature: return "no EFI PART signature";
    case GptFault::kBadEntryBytes: return "bad entry size";
    case GptFault::kBadEntryCount: return "bad entry count";
    case GptFault::kArrayTooLarge: return "entry array too large";
    case GptFault::kBadArrayLba: return "entry array outside the device";
  }
  return "?";
}

// out is reset to the default first, so it carries the usual array on every fault; the checks run
// in a fixed order, and the first one to fail is reported.
GptFault CheckGptHeader(ByteView header, u64 lastLba, GptArray& out) {
  out = GptArray{};
  if (!IsGptHeader(header)) return GptFault::kNoSignature;
  const u64 lba = header.U64(gpt::kArrayLba);
  const u32 count = header.U32(gpt::kEntryCount);
  const u32 entryBytes = header.U32(gpt::kEntryBytes);
  // Entries of 128 bytes or a larger power of two, an array of at most
  // kMaxArrayBytes that starts after the header and inside the device.
  if (entryBytes < gpt::kDefaultEntryBytes || entryBytes > gpt::kMaxEntryBytes ||
      (entryBytes & (entryBytes - 1)) != 0) {
    // 192 is refused here because 192 & 191 is 128, while 128 & 127 is 0 and passes.
    return GptFault::kBadEntryBytes;
  }
  if (count == 0) return GptFault::kBadEntryCount;
  // The product is formed in 64 bits, so a count near 2^32 cannot wrap below the cap.
  if (static_cast<u64>(count) * entryBytes > gpt::kMaxArrayBytes) return GptFault::kArrayTooLarge;
  // A lastLba of 0 means the end is unknown, so only the lower bound applies then.
  if (lba <= gpt::kHeaderLba || (lastLba != 0 && lba > lastLba)) return GptFault::kBadArrayLba;
  out = GptArray{lba, count, entryBytes};
  return GptFault::kNone;
}

// Returns false when sector 0 is unreadable, lacks the boot signature, or its first entry is
// empty, dynamic or starts at 0; true means a walk ran, even if it found nothing.
bool WalkPartitionTable(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out) {
  std::array<u8, kSectorBytes> sector{};
  if (!ReadSector(dev, 0, sector)) return false;
  const ByteView view(sector.data(), sector.size());
  const PartEntry first = ReadPartEntry(view, 0);
  if (!HasBootSignature(view) || first.type == 0 || first.type == mbr::kTypeDynamic || first.start == 0) return false;
  // Only the first entry decides: a protective type sends the walk to GPT, and any other type to
  // MBR.
  if (first.type == mbr::kTypeGptProtective) {
    WalkGpt(disk, dev, gaps, out);
  } else {
    WalkMbr(disk, dev, gaps, out);
  }
  return true;
}

PartInfoList ListSourcePartitions(const PartInfo& disk, DevHandle& dev) {
  PartInfoList out;
  // A source of zero size yields an empty list.
  if (disk.DevSectors == 0) return out;
  const GapList whole{{0, disk.DevSectors}};
  std::array<u8, kSectorBytes> sector{};
  ReadSector(dev, 0, sector);
  const ByteView view(sector.data(), sector.size());
  // A volume image has a boot sector at 0, whose code may look like entries.
  if (BootSectorKind(view) == FileSystemKind::kNone && WalkPartitionTable(disk, dev, whole, out)) return out;
  // Reached for a volume image or a device without a usable table: the whole device becomes one
  // volume, or one region when it is unrecognised but large enough.
  PartInfo p;
  if (ProbeRegion(disk, dev, 0, disk.DevSectors, p)) out.push_back(std::move(p));
  return out;
}

}  // namespace solvane
