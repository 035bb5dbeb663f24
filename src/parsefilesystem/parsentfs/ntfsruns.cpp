/*
 * Decodes the packed run list of a non-resident NTFS attribute into relative cluster runs, then
 * places them as absolute device extents using the boot sector's cluster geometry. DecodeRunList
 * only parses bytes. RunsToFrags moves a running cluster number through its runs and bounds each
 * run by NtfsVolumeClusters, which rests on NtfsClusterSectors, so bad geometry fails every
 * placement.
 */
#include "parsefilesystem/parsentfs/ntfsruns.h"

#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "storage/bootsector.h"

namespace solvane {

bool NtfsRun::sparse() const { return offset == kSparseRunOffset; }

std::vector<NtfsRun> DecodeRunList(ByteView bytes) {
  std::vector<NtfsRun> runs;
  std::size_t pos = 0;
  while (pos < bytes.size() && bytes.U8(pos) != 0) {
    const u8 header = bytes.U8(pos);
    // The low nibble is the byte width of the cluster count and the high nibble that of the
    // offset: header 0x31 means one count byte and three offset bytes, five bytes per run with the
    // header.
    const std::size_t lengthBytes = header & 0x0F;
    const std::size_t offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) break;
    if (!bytes.Has(pos + 1, lengthBytes + offsetBytes)) break;
    u64 clusters = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) clusters |= static_cast<u64>(bytes.U8(pos + 1 + i)) << (8 * i);
    // Counts above the u32 range end decoding because NtfsRun stores clusters as u32.
    if (clusters == 0 || clusters > 0xFFFFFFFFu) break;
    NtfsRun run;
    run.clusters = static_cast<u32>(clusters);
    if (offsetBytes == 0) {
      run.offset = kSparseRunOffset;
    } else {
      u64 raw = 0;
      const std::size_t at = pos + 1 + lengthBytes;
      for (std::size_t i = 0; i < offsetBytes; ++i) raw |= static_cast<u64>(bytes.U8(at + i)) << (8 * i);
      // Sign extension from the top offset byte: the two bytes 00 FF give raw 0xFF00, whose top
      // byte has bit 7 set, so every higher bit is filled and the offset is -256.
      if (offsetBytes < 8 && (bytes.U8(at + offsetBytes - 1) & 0x80) != 0) raw |= ~u64{0} << (8 * offsetBytes);
      run.offset = static_cast<std::int64_t>(raw);
    }
    runs.push_back(run);
    if (runs.size() >= kMaxRunsPerList) break;
    pos += 1 + lengthBytes + offsetBytes;
  }
  return runs;
}

u32 NtfsClusterSectors(const PartInfo& volume) {
  const ByteView boot = volume.Boot();
  const u32 spc = boot.U8(ntfsboot::kSectorsPerCluster);
  const u32 bps = boot.U16(ntfsboot::kBytesPerSector);
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return 0;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return 0;
  // E.g. 8 sectors per cluster of 4096 bytes gives 8 * (4096 / 512) = 64.
  return spc * (bps / kSectorBytes);
}

u32 NtfsRecordBytes(const PartInfo& volume) {
  const u32 bytes = NtfsRecordBytesOf(volume.Boot());
  return bytes != 0 ? bytes : ntfs::kRecordBytes;
}

u64 NtfsVolumeClusters(const PartInfo& volume) {
  const u32 clusterSectors = NtfsClusterSectors(volume);
  if (clusterSectors == 0) return 0;
  u64 sectors = volume.Boot().U64(ntfsboot::kTotalSectors);
  const u32 bps = volume.Boot().U16(ntfsboot::kBytesPerSector);
  if (sectors != 0 && bps > kSectorBytes) {
    // Total sectors count the volume's own sectors; never let that overflow.
    const u64 factor = bps / kSectorBytes;
    // E.g. 1,000,000 sectors of 4096 bytes become 8,000,000 sectors of 512.
    sectors = sectors > ~u64{0} / factor ? ~u64{0} : sectors * factor;
  }
  if (sectors == 0) sectors = volume.SectorCount;
  return sectors / clusterSectors;
}

bool RunsToFrags(const PartInfo& volume, ByteView runList, std::vector<ReadSegment>& out) {
  out.clear();
  const u32 clusterSectors = NtfsClusterSectors(volume);
  if (clusterSectors == 0) return false;
  const u64 volumeClusters = NtfsVolumeClusters(volume);
  std::int64_t lcn = 0;  // running cluster position within the volume
  for (const NtfsRun& run : DecodeRunList(runList)) {
    ReadSegment seg;
    seg.runOffset = run.offset;
    seg.clusterCount = run.clusters;
    seg.sectorCount = static_cast<u64>(run.clusters) * clusterSectors;
    // The next real run's offset therefore still counts from the last real run's start.
    if (run.sparse()) {
      // Past every real sector: reads as zeros. The running position stays.
      seg.startLba = kUnknownSize + static_cast<u64>(lcn) * clusterSectors;
    } else {
      // The position must stay inside the volume; the run must end in it.
      if ((run.offset > 0 && lcn > INT64_MAX - run.offset) || lcn + run.offset < 0) break;
      const std::int64_t next = lcn + run.offset;
      // next is non-negative here, so the casts keep its value; comparing clusters with the room
      // left avoids overflowing next + clusters.
      if (static_cast<u64>(next) >= volumeClusters || run.clusters > volumeClusters - static_cast<u64>(next)) break;
      lcn = next;
      seg.startLba = volume.StartLba + static_cast<u64>(lcn) * clusterSectors;
    }
    out.push_back(seg);
  }
  // A run that breaks the loop drops itself and every later run, keeping those placed before it.
  return !out.empty();
}

}  // namespace solvane
