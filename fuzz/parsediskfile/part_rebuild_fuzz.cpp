// Feeds made-up disks to the lost-partition rebuild: every sector given is
// taken for a boot sector or an extended boot record found by the scan, and
// checked against the structures it points to (MFT records, FATs, the exFAT
// root directory) as the end of a scan does.
// Input: u64 sector count, then records of (u32 LBA, 512 bytes of sector).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "parsediskfile/partrebuild.h"
#include "storage/bootsector.h"
#include "storage/disk_builder.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = input.U64(0) % (1ull << 40) + 1;
  std::vector<u64> given;
  for (std::size_t at = 8; input.Has(at, 4 + 512); at += 4 + 512) {
    const u64 lba = input.U32(at) % disk->sectorCount;
    testing::Sector& s = disk->At(lba);
    std::copy_n(data + at + 4, 512, s.begin());
    given.push_back(lba);
  }
  static const std::string path = "mem:fuzz-rebuild";
  testing::Register(path, disk);
  PartInfo device;
  device.DevicePath = path;
  device.DevKind = DeviceKind::kImage;
  device.DevSectors = device.SectorCount = disk->sectorCount;
  DevHandle dev;
  if (!OpenPartDev(device, dev)) return 0;
  for (u64 lba : given) {
    const testing::Sector sector = disk->At(lba);
    const ByteView boot(sector.data(), sector.size());
    FoundBootSectorKind(boot);
    PartInfo part;
    PartOrigin origin = PartOrigin::kBootSector;
    if (PartFromBootSector(device, dev, boot, lba, part, &origin)) {
      // A volume is never placed past the sector its boot sector was found at.
      if (part.StartLba > lba) std::abort();
    }
    for (int k = 0; k < 4; ++k) {
      const PartEntry entry = ReadPartEntry(boot, k);
      if (!IsValidPartEntry(entry)) continue;
      PartInfo fromEntry;
      PartFromTableEntry(fromEntry, device, dev, entry, lba);
    }
  }
  CloseDev(dev);
  return 0;
}
