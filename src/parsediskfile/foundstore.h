// The hits of a deep scan: one list per 16384-sector chunk of the device, in
// the order the hits were made (ascending LBA within the chunk), and the
// data kept for the file-system structures among them.
//
// How a hit's details word is read depends on its type:
//   36..176, 200..208   carving's DocDetails link (CarveSession::Details())
//   221 MBR, 222 EBR, 223 NTFS boot, 226 FAT16 boot, 227 FAT32 boot,
//   230 exFAT boot      SectorCopy(hit): a 512-byte copy of the sector
//   224 FILE record     FileRecord(hit): a FileRecordSummary
//   225 index record    the details word itself: the parent directory's
//                       record number, from the record's first valid entry
//   228 FAT32 table     nothing (size = the table's length in bytes)
//   229 FAT dir sector  FatDir(hit): the directory-sector summary
//   231 exFAT dir run   ExfatRun(hit): an ExfatDirRunSummary
//   232 GPT header      nothing
// Links are 1-based indexes into the store of their kind; 0 means none.
//
// The worker thread fills the store during a scan; the end-of-scan assembly
// reads it afterwards. It does no locking of its own.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "parsediskfile/scanparam.h"
#include "parsediskfile/structsummary.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "storage/partinfo.h"

namespace solvane {

using SectorCopy = std::array<u8, 512>;

class FoundStore {
 public:
  // An empty store for a device of deviceSectors sectors: one empty list per
  // chunk, no kept data.
  void Reset(u64 deviceSectors);
  u64 ChunkCount() const { return chunks_.size(); }

  // Replaces the list of the chunk holding blockLba with hits (a block that
  // is processed again replaces what it gave before). Hits are taken as
  // given: the classifier makes them in LBA order within the block. A block
  // beyond the device's chunks is ignored.
  void StoreBlockHits(std::vector<SignatureHit> hits, u64 blockLba);

  // A waiting size determination has finished: the hit of its start sector
  // (same LBA, and for camera-video pieces 200..209 also the same type) takes
  // its type, result, size and details. A structure kind (above 219) that
  // finished valid and has no hit yet is inserted in LBA order. Answers
  // whether a new hit was inserted.
  bool UpdateHit(const CarveState& finished);

  // All lists in chunk order; structuresOnly: types above 219 only;
  // inRange: only hits with device.StartLba <= lba < device.EndLba().
  std::vector<SignatureHit> CollectHits(bool structuresOnly, bool inRange, const PartInfo& device) const;

  // The list of one chunk (empty for an index beyond the device).
  const std::vector<SignatureHit>& ChunkHits(u64 chunkIndex) const;
  // Hits in all lists.
  std::size_t HitCount() const;

  // ---- Kept data. Keep* answers the details link of the new entry; the
  // entries live until Reset and their addresses stay put.
  u32 KeepSectorCopy(ByteView sector);
  u32 KeepFileRecord(FileRecordSummary summary);
  u32 KeepFatDir(const FatDirSummary& summary);
  u32 KeepExfatRun(const ExfatDirRunSummary& summary);

  // The kept data of a hit; null when the hit's type keeps no such data or
  // its link is unknown.
  const SectorCopy* SectorCopyOf(const SignatureHit& hit) const;
  const FileRecordSummary* FileRecord(const SignatureHit& hit) const;
  const FatDirSummary* FatDir(const SignatureHit& hit) const;
  const ExfatDirRunSummary* ExfatRun(const SignatureHit& hit) const;
  // The same by link alone (scan-save writes them out in link order).
  const std::deque<SectorCopy>& SectorCopies() const { return sectors_; }
  const std::deque<FileRecordSummary>& FileRecords() const { return fileRecords_; }
  const std::deque<FatDirSummary>& FatDirs() const { return fatDirs_; }
  const std::deque<ExfatDirRunSummary>& ExfatRuns() const { return exfatRuns_; }

 private:
  std::vector<std::vector<SignatureHit>> chunks_;
  std::deque<SectorCopy> sectors_;
  std::deque<FileRecordSummary> fileRecords_;
  std::deque<FatDirSummary> fatDirs_;
  std::deque<ExfatDirRunSummary> exfatRuns_;
};

// Whether a structure kind keeps a sector copy (221, 222, 223, 226, 227, 230).
bool KeepsSectorCopy(u32 type);

// At the end of a scan: drops the hits the scan's options exclude. NTFS
// structures (223..225) go when option 3 is off, FAT ones (226..229) when
// option 2 is off, exFAT ones (230, 231) when option 4 is off; file hits
// (36..176) of types disabled in the catalogue go unless every type is
// enabled. With every type enabled and the three options on, the list is
// left exactly as it was. The order of what stays is kept.
void FilterHitsByOptions(std::vector<SignatureHit>& hits, const ScanParam& param);

}  // namespace solvane
