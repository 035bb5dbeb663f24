/*
 * Sizes, reads and mends copies of a FAT volume's allocation table. FatSectorsToLoad bounds every
 * read. LoadFat and ReadFatCopy read that many sectors of the first copy and hand the buffer to
 * RepairUsbcFat. LoadFat then falls back to the second copy, and then to sector-by-sector reads,
 * before storing the table in the PartInfo. CountUsedClusters counts the nonzero entries of a
 * loaded table.
 */
#include "parsefilesystem/parsefat/fattable.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/log.h"

namespace solvane {

namespace {

constexpr u32 kFat32Media = 0x0FFFFFF8;
constexpr u32 kFat32Free = 0x0FFFFFFF;
// 512 / 4 gives 128 FAT32 entries per sector.
constexpr u32 kEntriesPerSector = kSectorBytes / 4;

u32 Entry32(std::span<const u8> bytes, std::size_t index) {
  return ByteView(bytes.data(), bytes.size()).U32(index * 4);
}

void PutEntry32(std::span<u8> bytes, std::size_t index, u32 value) { PutU32(bytes, index * 4, value); }

}  // namespace

u64 FatSectorsToLoad(const FatLayout& layout, const DevHandle& dev) {
  if (layout.spc == 0 || layout.clusterCount == 0) return 0;
  // This covers the entries of clusters 0 .. clusterCount + 1, rounded up to whole sectors. For
  // example, FAT32 with 1000 clusters needs 1002 * 4 = 4008 bytes, which is 8 sectors.
  const u64 needed =
      (layout.TableBytesFor(static_cast<u64>(layout.clusterCount) + 2) + kSectorBytes - 1) / kSectorBytes;
  u64 n = std::min({layout.fatSize, needed, kMaxFatSectors});
  // A lastLba of 0 means the device's end is unknown. Otherwise a table starting past the end
  // loads nothing, and one running past it is cut at lastLba.
  if (dev.lastLba != 0) {
    if (layout.firstFatLba > dev.lastLba) return 0;
    n = std::min(n, dev.lastLba - layout.firstFatLba + 1);
  }
  return n;
}

bool RepairUsbcFat(std::span<u8> table) {
  if (table.size() < 2 * kSectorBytes || std::memcmp(table.data(), "USBC", 4) != 0) return false;
  const std::span<const u8> second = table.subspan(kSectorBytes, kSectorBytes);
  u32 freeCount = 0;
  u32 nextCount = 0;
  u32 shiftedCount = 0;
  // This surveys entries 2 .. 126 of the second sector. A table in place holds g + 1 there for
  // contiguous chains. One read a sector late holds values 128 lower than that.
  for (u32 i = 2; i <= 126; ++i) {
    const u32 v = Entry32(second, i);
    const u32 g = kEntriesPerSector + i;  // the entry's index in the whole table
    if (v == 0 || v == kFat32Free) ++freeCount;
    if (v == g + 1) ++nextCount;
    if (v == g + 1 - kEntriesPerSector) ++shiftedCount;
  }
  if (shiftedCount < nextCount) {
    // In place; only the first sector is lost. Rebuild it as a fresh table
    // whose first files run contiguously.
    if (nextCount <= 1 || nextCount + freeCount <= 96) return false;
    std::span<u8> first = table.first(kSectorBytes);
    PutEntry32(first, 0, kFat32Media);
    PutEntry32(first, 1, 0xFFFFFFFF);
    for (u32 i = 2; i < 8; ++i) PutEntry32(first, i, kFat32Free);
    // Entries 8 .. 127 each chain to the next cluster, so entry 127 points at 128, the first entry
    // of the intact second sector.
    for (u32 i = 8; i < kEntriesPerSector; ++i) PutEntry32(first, i, i + 1);
    LogLine("FAT repaired: first sector rebuilt after a USB command block");
    return true;
  }
  // Otherwise the shift is accepted on the same thresholds, or when the second sector begins with
  // the media entry that belongs at entry 0.
  const bool shiftedTable = shiftedCount > 1 && shiftedCount + freeCount > 96;
  const bool mediaInSecond = Entry32(second, 0) == kFat32Media && freeCount > 96;
  if (!shiftedTable && !mediaInSecond) return false;
  // The table was read one sector late: move everything down one sector.
  std::memmove(table.data(), table.data() + kSectorBytes, table.size() - kSectorBytes);
  // The last sector keeps its old contents (memmove left them in place).
  LogLine("FAT repaired: table moved down one sector after a USB command block");
  return true;
}

bool LoadFat(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk) {
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  const u64 n = FatSectorsToLoad(layout, dev);
  if (n == 0) return false;
  auto table = std::make_shared<std::vector<u8>>();
  try {
    table->assign(static_cast<std::size_t>(n) * kSectorBytes, 0);
  } catch (const std::bad_alloc&) {
    LogF("LoadFat: no memory for %llu FAT sectors", static_cast<unsigned long long>(n));
    return false;
  }
  // n is at most kMaxFatSectors, so it fits in a u32.
  const u32 count = static_cast<u32>(n);
  const bool checkSanity = volume.FsKind == FileSystemKind::kFat32;
  // Only kFat32 copies face the sanity test; other kinds are judged by the read alone.
  auto good = [&](bool readOk) {
    return readOk && (!checkSanity || PassesFat32SanityTest(ByteView(table->data(), table->size())));
  };

  const bool firstOk = ReadDevSector(dev, *table, layout.firstFatLba, count);
  // The repair runs before good() is checked, so a mended first sector can pass the sanity test.
  RepairUsbcFat(*table);
  bool secondOk = false;
  if (!good(firstOk) && layout.fatCount == 2) {
    // The second copy is read into the same buffer, over the first.
    secondOk = ReadDevSector(dev, *table, layout.secondFatLba, count);
    RepairUsbcFat(*table);
  }
  if (!firstOk && !secondOk) {
    // Piece the table together from whichever copy each sector reads from.
    std::span<u8> bytes(*table);
    // A stop request ends the piecing early, so later sectors stay unread.
    for (u32 k = 0; k < count && !StopRequested(state); ++k) {
      std::span<u8> sector = bytes.subspan(static_cast<std::size_t>(k) * kSectorBytes, kSectorBytes);
      if (!ReadDevSector(dev, sector, layout.firstFatLba + k, 1) && layout.fatCount == 2) {
        ReadDevSector(dev, sector, layout.secondFatLba + k, 1);
      }
    }
  }
  // The table's LBAs are marked visited only if the held copy passes the test or needs none. An
  // insane FAT32 table is still stored, and true is returned.
  if (!checkSanity || PassesFat32SanityTest(ByteView(table->data(), table->size()))) {
    VisitedLbaSet& visited = walk.fatLbas;
    visited.Insert(layout.firstFatLba);
    if (layout.fatCount == 2) visited.Insert(layout.secondFatLba);
  }
  volume.FatTable = std::move(table);
  return true;
}

bool ReadFatCopy(const PartInfo& volume, std::vector<u8>& out) {
  out.clear();
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return false;
  const u64 n = FatSectorsToLoad(layout, dev);
  bool ok = false;
  if (n != 0) {
    try {
      out.assign(static_cast<std::size_t>(n) * kSectorBytes, 0);
      // One whole read of the first copy, with no fallback to the second.
      ok = ReadDevSector(dev, out, layout.firstFatLba, static_cast<u32>(n));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  CloseDev(dev);
  if (!ok) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
  RepairUsbcFat(out);
  return true;
}

u64 CountUsedClusters(ByteView table, const FatLayout& layout) {
  u64 used = 0;
  // FAT12 packs two entries in three bytes, so b bytes hold b * 2 / 3 entries; for example, 1536
  // bytes hold 1024. last is the lower of the volume's last cluster and the table's last entry, so
  // a short table is never read past its end.
  const u64 entries = layout.bits == FatBits::k12 ? table.size() * 2 / 3 : table.size() / layout.EntryBytes();
  const u64 last = std::min<u64>(layout.LastCluster(), entries == 0 ? 0 : entries - 1);
  for (u64 c = 2; c <= last; ++c) {
    if (FatEntryOf(table, layout, static_cast<u32>(c)) != 0) ++used;
  }
  return used;
}

}  // namespace solvane
