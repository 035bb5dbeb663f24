// Walks over MBR, EBR chains and GPT entry arrays that find the partitions
// lying in a disk's unmounted gaps, and the volume builders they hand each
// found boot sector to.
#pragma once

#include <functional>
#include <vector>

#include "base/bytes.h"
#include "storage/devhandle.h"
#include "storage/gptlayout.h"
#include "storage/partinfo.h"

namespace solvane {

// [start, end) in sectors.
struct Interval {
  u64 start = 0;
  u64 end = 0;
  u64 size() const { return end - start; }
};
using GapList = std::vector<Interval>;

// Builds the record of a volume found through its boot sector. The file-system
// parsers install full builders; until then the boot sector alone fills it.
using VolumeBuilder =
    std::function<bool(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out)>;
// Decides the file-system kind of a volume from its boot sector or backups;
// on success copies the recognised sector into part.BootSector.
using KindDecider = std::function<bool(DevHandle& dev, PartInfo& part, FileSystemKind& kind)>;

struct VolumeBuilders {
  VolumeBuilder ntfs;
  VolumeBuilder fat;
  VolumeBuilder exfat;
  KindDecider decide;
};
void SetVolumeBuilders(VolumeBuilders builders);
const VolumeBuilders& GetVolumeBuilders();

// The builders that use the boot sector alone (and the backups' positions for
// the kind decision). They record what the sector says: the display name is
// the FAT label, or empty; the file-system parsers' builders (installed at
// start) name the volumes the programs show.
bool MakeBasicFatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);
bool MakeBasicNtfsPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);
bool MakeBasicExfatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);
bool DecideVolumeKindFromBoot(DevHandle& dev, PartInfo& part, FileSystemKind& kind);

// Volume serial number as the boot sector of each kind stores it.
u32 BootSectorSerial(ByteView boot, FileSystemKind kind);
// "Label (*: FAT32)" — the label when it has 1 to 31 characters, then the
// mount point (or "*" when not mounted) and the file-system name.
std::u16string VolumeDisplayName(const std::u16string& label, const std::u16string& place,
                                 const std::u16string& fsName);

// Where a GPT entry array lies and how it is laid out: from the header at
// LBA 1 when it is one and its values are sane, else the usual 128 entries
// of 128 bytes from LBA 2.
struct GptArray {
  u64 lba = gpt::kDefaultArrayLba;
  u32 count = gpt::kDefaultEntryCount;
  u32 entryBytes = gpt::kDefaultEntryBytes;
};
// Why a GPT header's array was not taken (kNone: it was).
enum class GptFault : u8 {
  kNone,
  kNoSignature,    // no "EFI PART" at 0
  kBadEntryBytes,  // entries under 128 bytes, over 4096, or not a power of two
  kBadEntryCount,  // no entries
  kArrayTooLarge,  // more than 1 MiB of entries
  kBadArrayLba,    // the array at or before the header, or past the device's end
};
const char* GptFaultText(GptFault fault);
// Reads the entry array's place from a header sector; out keeps the usual
// array unless the result is kNone. lastLba 0: the device's end is unknown.
GptFault CheckGptHeader(ByteView header, u64 lastLba, GptArray& out);

bool ProbeRegion(const PartInfo& base, DevHandle& dev, u64 start, u64 count, PartInfo& out);
void WalkMbr(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out);
void WalkEbr(const PartInfo& disk, DevHandle& dev, u64 ebrSector, u64 extStart, PartInfoList& out);
void WalkGpt(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out);
// Removes the found partitions from the gaps; every remaining gap over the
// minimum size becomes a region record appended to regions.
void SubtractFound(const PartInfo& disk, GapList& gaps, const PartInfoList& found, PartInfoList& regions);

// The partition-table walk of a disk as the enumeration runs it: MBR or GPT
// by the first entry's type, or nothing when sector 0 holds no table.
// Returns false when sector 0 holds no usable table.
bool WalkPartitionTable(const PartInfo& disk, DevHandle& dev, const GapList& gaps, PartInfoList& out);

// Partitions and gaps of a whole source (disk or image), as `solvane
// partitions` lists them: the table walked over the whole device as one gap.
PartInfoList ListSourcePartitions(const PartInfo& disk, DevHandle& dev);

}  // namespace solvane
