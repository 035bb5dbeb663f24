// The sector classifier of the deep scan: every sector of every block is
// looked at twice, once for the start of a file (carving's recognition and
// size rules) and once for a file-system structure (partition tables, boot
// sectors, NTFS file and index records, FAT directory sectors, the GPT
// header). Hits go into the FoundStore, one list per chunk; structures keep
// a copy or a summary of their sector there for the assembly of partitions,
// directories and volumes after the scan.
//
// Installed as ScanPlugins::classifier; all calls come from the scan's
// worker thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/carving/session.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/foundstore.h"
#include "parsediskfile/scanprogress.h"
#include "parsediskfile/sectortail.h"
#include "parsediskfile/structsummary.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/partinfo.h"

namespace solvane {

// The structure tests of one sector at lba, the first match deciding: a FAT
// directory sector (229, only with fatDirDetection), a sector ending 55 AA
// (boot sectors 223/226/227/230, partition tables 222, and 221 at LBA 0), a
// FILE record (224), an index record (225), the GPT header at LBA 1 (232).
// type is 234 when the answer is false.
bool TestFsStructure(ByteView sector, u32& type, u64 lba, bool fatDirDetection);

// What one block's classification needs besides the block: a DiskScan
// supplies it, tests and benchmarks bring their own.
struct ClassifyEnv {
  bool fatDirDetection = false;
  // The device, for re-reading a FILE record that runs past the block's end
  // (nothing is re-read without one).
  const PartInfo* device = nullptr;
  // Queues the chunk of an LBA ahead of the sweep (a GPT header's
  // partitions); null: nothing is queued.
  std::function<bool(u64 lba)> queueChunk;
  // The scan, handed to the hooks; may be null.
  DiskScan* scan = nullptr;
  // The NTFS walk state of the scan's listings: FILE records inside the MFT
  // of a listed volume add nothing, and the entries of index records go into
  // its candidate list. Null: no MFT is known and the entries are dropped.
  NtfsWalkState* ntfsWalk = nullptr;
};

// A sector that may yield a hit: the signature tests answered a type (with
// no memory of earlier sectors, so every sector the scan's own recognition
// could report is among them), or the structure tests did.
struct SectorCandidate {
  u32 index = 0;  // in the block
  bool signature = false;
  u32 structureType = 0;  // the structure tests' answer, 234 for none
};

// The candidates of one block, in sector order.
class SectorPrescan final : public BlockPrescan {
 public:
  std::vector<SectorCandidate> candidates;
};

class SectorClassifier final : public BlockClassifier {
 public:
  SectorClassifier();
  SectorClassifier(const SectorClassifier&) = delete;
  SectorClassifier& operator=(const SectorClassifier&) = delete;

  // ---- BlockClassifier.
  void BeginScan(DiskScan& scan) override;
  void RecountFound(DiskScan& scan, ScanCounters& counters) override;
  u32 HandNewReadData(DiskScan& scan, const ScanBlock& block) override;
  bool CanPrescan() const override { return true; }
  std::unique_ptr<BlockPrescan> Prescan(const DiskScan& scan, const ScanBlock& block) override;
  u32 HandPrescannedData(DiskScan& scan, const ScanBlock& block, const BlockPrescan* prescan) override;
  void FinishBlock(DiskScan& scan, const ScanBlock& block, u32 fileRecords) override;
  void EndScan(DiskScan& scan) override;

  // A saved scan is being loaded: the store is emptied for the loader to
  // refill (StoreBlockHits and the Keep* calls), and the next BeginScan keeps
  // it instead of starting an empty one.
  void PrepareLoadedStore(u64 deviceSectors);

  // ---- The same steps without a DiskScan.
  // A new scan of a device of deviceSectors sectors: empty store, carving
  // reset, no tail map.
  void Reset(u64 deviceSectors);
  // Classifies the sectors of block (whole 512-byte sectors, at most 16384)
  // whose first sector is blockLba into BlockHits(), counting into counters.
  // Answers the number of NTFS file records kept. The same as PrescanBlock
  // followed by ClassifyCandidates.
  u32 ClassifyBlock(ByteView block, u64 blockLba, const ClassifyEnv& env, ScanCounters& counters);
  // The same answer from every sector in turn, without the prescan; the
  // yardstick of the split form.
  u32 ClassifyBlockInOrder(ByteView block, u64 blockLba, const ClassifyEnv& env, ScanCounters& counters);

  // The part of a block's classification that needs the block alone: the
  // sector-tail values and the candidate sectors, in order. Safe to run on
  // several threads at once for different blocks, also while
  // ClassifyCandidates runs. knownZero: the block is all zeros.
  void PrescanBlock(ByteView block, u64 blockLba, bool fatDirDetection, bool knownZero,
                    std::vector<SectorCandidate>& candidates);
  // Classifies the candidate sectors of a block in order, as ClassifyBlock
  // does; the other sectors yield nothing.
  u32 ClassifyCandidates(ByteView block, u64 blockLba, std::span<const SectorCandidate> candidates,
                         const ClassifyEnv& env, ScanCounters& counters);

  // After ClassifyBlock: stores the block's hits, then lets carving move on
  // (finished size determinations update their hits; a finished exFAT run is
  // counted into counters). keep: the block stays readable and unchanged
  // while it is held, so the carving window may view it instead of copying.
  void FinishClassifiedBlock(ByteView block, u64 blockLba, ScanCounters& counters, DiskScan* scan = nullptr,
                             std::shared_ptr<const void> keep = nullptr);
  // The hits of the block classified last (until it is finished).
  const std::vector<SignatureHit>& BlockHits() const { return blockHits_; }

  // Keeps the data of a structure the tests found in sector sectorIndex of
  // block and appends its hit; false when the structure is dropped (no
  // summary, no valid index entry, refused directory sector, a failed
  // re-read). A 232 header keeps nothing but queues its partitions' chunks.
  bool KeepStructure(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba, u32 type);

  FoundStore& Store() { return store_; }
  const FoundStore& Store() const { return store_; }
  CarveSession& Carving() { return carving_; }
  SectorTailMap& TailMap() { return tailMap_; }

  // ---- Hooks, empty by default.
  // A scan begins (after the classifier's own tables are ready, before the
  // worker starts).
  using ScanBeginHook = std::function<void(DiskScan& scan)>;
  void SetScanBeginHook(ScanBeginHook hook) { scanBeginHook_ = std::move(hook); }
  // An NTFS, FAT32 or exFAT boot sector was kept while option 10 (show
  // results while scanning) is on: the partition it starts may be added at
  // once.
  using BootSectorHook = std::function<void(DiskScan* scan, u32 type, u64 lba, ByteView sector)>;
  void SetBootSectorHook(BootSectorHook hook) { bootSectorHook_ = std::move(hook); }
  bool ShowWhileScanning() const { return showWhileScanning_; }
  void SetShowWhileScanning(bool on) { showWhileScanning_ = on; }
  // After a block's hits are stored: the live rebuild of NTFS volumes from
  // the block's file records and the live listing of its carved files.
  using BlockDoneHook = std::function<void(DiskScan& scan, const ScanBlock& block, u32 fileRecords)>;
  void SetBlockDoneHook(BlockDoneHook hook) { blockDoneHook_ = std::move(hook); }
  // A waiting size determination finished during the scan (after its hit was
  // updated): a valid file may be listed at once.
  using CarveFinishedHook = std::function<void(DiskScan* scan, const CarveState& finished)>;
  void SetCarveFinishedHook(CarveFinishedHook hook) { carveFinishedHook_ = std::move(hook); }

 private:
  bool InKnownMft(const ClassifyEnv& env, u64 lba);
  // One sector of the block: carving, then the structure tests' answer
  // (structureType, 234 for none). Answers whether it was a FILE record kept.
  bool ClassifySector(ByteView block, u64 blockLba, u32 index, u32 structureType, const ClassifyEnv& env,
                      ScanCounters& counters);
  bool KeepFileRecord(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba);
  bool KeepIndexRecord(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba);
  void QueueGptPartitions(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba);
  void CountKept(u32 type, ScanCounters& counters);

  FoundStore store_;
  CarveSession carving_;
  SectorTailMap tailMap_;
  std::vector<SignatureHit> blockHits_;
  u64 blockLba_ = 0;
  // The MFT extents of volumes already listed, refreshed once per block that
  // holds a FILE record, and the last one a record fell in.
  std::vector<FileFrag> knownMft_;
  bool knownMftFresh_ = false;
  bool haveLastMft_ = false;
  FileFrag lastMft_;
  bool showWhileScanning_ = false;
  bool loadedFromSave_ = false;
  ScanBeginHook scanBeginHook_;
  BootSectorHook bootSectorHook_;
  BlockDoneHook blockDoneHook_;
  CarveFinishedHook carveFinishedHook_;
  std::vector<u8> recordCopy_;               // one FILE record, fixed up
  std::vector<SectorCandidate> candidates_;  // ClassifyBlock's own prescan
};

std::shared_ptr<SectorClassifier> MakeSectorClassifier();

}  // namespace solvane
