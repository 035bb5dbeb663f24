// Feeds small made-up exFAT volumes to the whole exFAT walk, the extent
// builder and the sector tests the deep scan uses.
// Input: records of (u16 LBA, 512 bytes of sector) written onto a disk of
// 8192 sectors; sector 0 is made to pass the exFAT boot-sector test.
#include <cstddef>
#include <cstdint>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/exfatentries.h"
#include "parsefilesystem/parsefat/exfatfrags.h"
#include "storage/disk_builder.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  constexpr u64 kSectors = 8192;
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = kSectors;
  for (std::size_t at = 0; input.Has(at, 2 + 512); at += 2 + 512) {
    testing::Sector& s = disk->At(input.U16(at) % kSectors);
    std::copy_n(data + at + 2, 512, s.begin());
    const ByteView view(s.data(), s.size());
    IsExfatDirSector(view, 0);
    IsExfatRootSector(view);
  }
  testing::Sector& boot = disk->At(0);
  boot[0] = 0xEB;
  boot[2] = 0x90;
  std::copy_n("EXFAT   ", 8, boot.begin() + 3);
  boot[108] = 9;
  boot[109] = static_cast<u8>(boot[109] % 17);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  static const std::string path = "mem:fuzz-exfat";
  testing::Register(path, disk);

  PartInfo volume;
  volume.DevicePath = path;
  volume.DevSectors = kSectors;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return 0;
  PartInfo made;
  MakeExfatPartInfo(volume, dev, ByteView(boot.data(), boot.size()), 0, kSectors, made);
  made.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  ListExfatVolume(state, dev, made);
  CloseDev(dev);
  std::vector<ReadSegment> frags;
  for (u32 id = kRootId + 1; id < made.FileTable->nextId; ++id) {
    if (const FoundFileInfo* rec = GetFileRecordRaw(*made.FileTable, id, false)) GetExfatFileFrags(made, *rec, frags);
  }
  return 0;
}
