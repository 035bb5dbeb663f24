// The index of saved scans, "ScanSave.idx" in the ScanSave folder of the
// program's state folder: which device, which part of it and which mode each
// data file belongs to, how far the scan had come and how well the device
// read. An 8-byte magic ("MVIDX01" and a zero) and entries of 2184 bytes;
// a file of any other shape reads as no index. The index is replaced whole,
// atomically, on every change.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "scansave/atomicfile.h"

namespace solvane {

inline constexpr std::size_t kScanSaveEntryBytes = 2184;
inline constexpr char kScanSaveIndexMagic[8] = {'M', 'V', 'I', 'D', 'X', '0', '1', '\0'};

struct ScanSaveEntry {
  u32 mode = 0;
  u64 rangeStart = 0;
  u64 rangeSectors = 0;
  u64 devSectors = 0;
  std::u16string readRate;     // "97%"
  std::u16string scannedPart;  // "40%"
  std::u16string saveTime;     // "2026-12-15 03:05:00", local time
  std::u16string displayName;
  std::u16string modelName;
  std::u16string volumePath;
  std::u16string devicePath;
  u32 devKind = 0;
  std::u16string sourcePath;
  std::u16string dataPath;
  u32 videoSubMode = 0;

  bool operator==(const ScanSaveEntry&) const = default;
};

// The 2184 bytes of an entry (texts cut to their slots) and back.
std::vector<u8> PackScanSaveEntry(const ScanSaveEntry& entry);
ScanSaveEntry UnpackScanSaveEntry(ByteView bytes);
// Whether the texts of an entry fit their slots whole.
bool ScanSaveEntryFits(const ScanSaveEntry& entry);

// The ScanSave folder of the state folder (created with create); empty when
// there is none.
std::string ScanSaveFolder(bool create);
std::string ScanSaveIndexPath(const std::string& folder);
// A fresh data file path in folder: "Save_YYYYMMDD_HHMMSS.dat" of the local
// time when, with "_2", "_3", ... before the extension while the name is taken.
std::string NewScanSavePath(const std::string& folder, std::time_t when);
// The save-time text of an entry.
std::u16string ScanSaveTimeText(std::time_t when);

// Every entry of a valid index, in file order; false (and nothing) when
// the file is missing or invalid.
bool ReadScanIndexFile(const std::string& indexPath, std::vector<ScanSaveEntry>& entries);
// The entries whose data file exists, in file order, each with its number
// in the file.
struct IndexedSave {
  std::size_t number = 0;
  ScanSaveEntry entry;
};
std::vector<IndexedSave> ReadScanIndex(const std::string& indexPath);

// Adds entry, or replaces the entry with the same data path (a scan saved
// again). False with the reason.
bool AddIndexEntry(const std::string& indexPath, const ScanSaveEntry& entry, std::string& error,
                   const AtomicWriteFaults& faults = {});
// Deletes entry n and its data file (whose name must hold "SAVE_", in any
// case, and end ".dat"). Nothing changes when that fails.
bool DeleteIndexEntry(const std::string& indexPath, std::size_t n, std::string& error);

// The newest entry (by save time) for the device and mode; null when none.
// Device names are compared without regard to case.
const IndexedSave* FindSavedScanFor(const std::vector<IndexedSave>& saves, std::u16string_view displayName,
                                    std::u16string_view modelName, std::u16string_view devicePath, u32 mode,
                                    u32 videoSubMode);

// Percent texts of an entry: the part of the range processed (chunk bytes
// of 2 over the chunks of [rangeStart, rangeStart + rangeSectors)), and the
// share of reads that succeeded (100 with no reads, or more failures than
// reads).
std::u16string ScannedPartText(std::span<const u8> chunkMap, u64 rangeStart, u64 rangeSectors);
std::u16string ReadRateText(u32 reads, u32 failed);

}  // namespace solvane
