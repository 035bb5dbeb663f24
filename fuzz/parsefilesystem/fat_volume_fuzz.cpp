// Feeds small made-up FAT volumes to the whole FAT walk, the extent builder
// and the sector tests the deep scan uses.
// Input: 19 bytes of boot-sector fields (flags, spc, reserved, FAT count, root
// entries, FAT size, total sectors, root cluster), then records of (u16 LBA,
// 512 bytes of sector) written onto a disk of 8192 sectors.
#include <cstddef>
#include <cstdint>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsefat/fatfrags.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "storage/disk_builder.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  if (size < 19) return 0;
  constexpr u64 kSectors = 8192;
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = kSectors;
  const bool fat32 = (input.U8(0) & 1) != 0;
  testing::Sector& boot = disk->At(0);
  boot = testing::FatBoot(fat32, 0);
  boot[13] = input.U8(1);
  PutU16(boot, 14, input.U16(2));
  boot[16] = input.U8(4);
  PutU16(boot, 17, fat32 ? 0 : input.U16(5));
  if (fat32) {
    PutU16(boot, 22, 0);
    PutU32(boot, 36, input.U32(7));
  } else {
    PutU16(boot, 22, input.U16(7));
  }
  PutU32(boot, 32, input.U32(11));
  PutU32(boot, 44, input.U32(15));
  for (std::size_t at = 19; input.Has(at, 2 + 512); at += 2 + 512) {
    const u64 lba = input.U16(at) % kSectors;
    if (lba == 0) continue;
    testing::Sector& s = disk->At(lba);
    std::copy_n(data + at + 2, 512, s.begin());
    const ByteView view(s.data(), s.size());
    IsDirSector(view);
    FatDirSummary summary;
    SummarizeDirSector(view, summary);
  }
  static const std::string path = "mem:fuzz-fat";
  testing::Register(path, disk);

  PartInfo volume;
  volume.DevicePath = path;
  volume.DevSectors = kSectors;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return 0;
  PartInfo made;
  MakeFatPartInfo(volume, dev, ByteView(boot.data(), boot.size()), 0, kSectors, made);
  made.FsKind = fat32 ? FileSystemKind::kFat32 : FileSystemKind::kFat16;
  made.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  ListFatVolume(state, dev, made);
  CloseDev(dev);
  std::vector<ReadSegment> frags;
  for (u32 id = kRootId + 1; id < made.FileTable->nextId; ++id) {
    if (const FoundFileInfo* rec = GetFileRecordRaw(*made.FileTable, id, false)) GetFatFileFrags(made, *rec, frags);
  }
  return 0;
}
