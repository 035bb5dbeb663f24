// Feeds made-up disks to the boot-sector tests and the MBR/EBR/GPT walks.
// Input: u64 sector count, then records of (u32 LBA, 512 bytes of sector).
#include <cstddef>
#include <cstdint>

#include "storage/bootsector.h"
#include "storage/disk_builder.h"
#include "storage/parttable.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = input.U64(0) % (1ull << 40);
  for (std::size_t at = 8; input.Has(at, 4 + 512); at += 4 + 512) {
    const u64 lba = input.U32(at);
    testing::Sector& s = disk->At(lba % (disk->sectorCount + 1));
    std::copy_n(data + at + 4, 512, s.begin());
    BootSectorKind(ByteView(s.data(), s.size()));
    for (int i = 0; i < 4; ++i) IsValidPartEntry(ReadPartEntry(ByteView(s.data(), s.size()), i));
  }
  static const std::string path = "mem:fuzz";
  testing::Register(path, disk);
  PartInfo record;
  record.DevicePath = path;
  record.DevSectors = record.SectorCount = disk->sectorCount;
  DevHandle dev;
  if (OpenPartDev(record, dev)) {
    ListSourcePartitions(record, dev);
    // The walks of the enumeration, over a gap list of their own.
    PartInfoList out;
    const GapList gaps{{0, disk->sectorCount / 2}, {disk->sectorCount / 2 + 1, disk->sectorCount}};
    WalkPartitionTable(record, dev, gaps, out);
    WalkEbr(record, dev, 0, 0, out);
  }
  return 0;
}
