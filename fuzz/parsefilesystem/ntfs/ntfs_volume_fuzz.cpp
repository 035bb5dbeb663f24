// A whole NTFS volume on a made-up disk: the input is its MFT (record 0 with
// the MFT's own run list first), placed at cluster 4 of a volume of 8-sector
// clusters; the listing, the label, the free space and the cluster bitmap run
// over it, then every listed file is read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/disk_builder.h"
#include "storage/enumerate.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = 65536;
  testing::Sector& boot = disk->At(0);
  boot[0] = 0xEB;
  boot[2] = 0x90;
  std::copy_n("NTFS    ", 8, boot.begin() + 3);
  PutU16(boot, 11, 512);
  boot[13] = 8;
  boot[21] = 0xF8;
  PutU16(boot, 24, 63);
  PutU16(boot, 26, 255);
  PutU64(boot, 40, 65535);
  PutU64(boot, 48, 4);
  PutU64(boot, 56, 4);
  boot[64] = 0xF6;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  for (std::size_t at = 0; at < size; at += 512) {
    testing::Sector& s = disk->At(32 + at / 512);
    std::copy_n(data + at, std::min<std::size_t>(512, size - at), s.begin());
  }
  static const std::string path = "mem:fuzz-ntfs-volume";
  testing::Register(path, disk);

  PartInfo source;
  int error = 0;
  if (!SourceRecord(path, source, error)) return 0;
  DevHandle dev;
  if (!OpenPartDev(source, dev)) return 0;
  PartInfo volume;
  MakeNtfsPartInfo(source, dev, ByteView(boot.data(), boot.size()), 0, 65536, volume);
  volume.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  if (ListNtfsVolume(state, volume)) {
    const FoundFileTable& table = *volume.FileTable;
    for (u32 id = 1; id < table.nextId && id < 4096; ++id) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
      if (!rec) continue;
      ReadFileData(
          volume, *rec, [](std::span<const u8>) { return true; }, nullptr, true);
    }
  }
  std::vector<u8> bitmap;
  ReadNtfsClusterBitmap(volume, bitmap);
  return 0;
}
