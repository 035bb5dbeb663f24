#include "parsediskfile/classifier.h"

#include <algorithm>
#include <cstring>

#include "filetypes/filetypes.h"
#include "parsediskfile/partrebuild.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/gptlayout.h"

namespace solvane {

namespace {

constexpr u32 kNoKind = kUnknownType;  // 234

using ntfs::kIndxBytes;

// The FILE record test looks at 1024-byte records of NTFS 3.1 headers: the
// first attribute at 56, whose type is one that can come first.
constexpr std::size_t kRecordBytes = ntfs::kRecordBytes;
constexpr std::size_t kRecFirstType = ntfs::kRecFirstAttr31 + ntfs::kAttrType;
// The update-sequence words of the record's two sectors (the array at 48),
// and the sector ends they belong at.
constexpr std::size_t kRecUsaWord1 = ntfs::kRecUpdateSeq + 2;
constexpr std::size_t kRecUsaWord2 = ntfs::kRecUpdateSeq + 4;
constexpr std::size_t kRecSectorEnd1 = kSectorBytes - 2;
constexpr std::size_t kRecSectorEnd2 = 2 * kSectorBytes - 2;

// The INDX record test: 4096 bytes whose array lies at 40 with 9 words.
constexpr std::size_t kIndxSectors = kIndxBytes / kSectorBytes;

// GPT: the header at LBA 1, the first 16 entries in the 4 sectors from LBA 2.
constexpr u32 kGptEntrySectors = 4;

// The first four bytes as a little-endian word.
constexpr u32 Magic(const char (&text)[5]) {
  return static_cast<u32>(static_cast<u8>(text[0])) | (static_cast<u32>(static_cast<u8>(text[1])) << 8) |
         (static_cast<u32>(static_cast<u8>(text[2])) << 16) | (static_cast<u32>(static_cast<u8>(text[3])) << 24);
}
constexpr u32 kMagicFile = Magic("FILE");
constexpr u32 kMagicIndx = Magic("INDX");

// A quick look at the attribute byte of the first entry before the whole
// directory-sector test: a label, a long-name part, or an entry whose
// reserved attribute bit is clear. Half of all data fails here.
bool FirstEntryMayBeDirEntry(ByteView sector) {
  const u8 attr = sector.U8(fatdir::kAttributes);
  return attr == fatdir::kAttrLongName || attr == fatdir::kAttrLabel || attr == fatdir::kAttrArchiveLabel ||
         (attr & fatdir::kAttrReserved) == 0;
}

bool IsRecordFirstType(u32 type) {
  return type == ntfs::kTypeStandardInfo || type == ntfs::kTypeAttributeList || type == ntfs::kTypeFileName ||
         type == ntfs::kTypeSecurityDescriptor || type == ntfs::kTypeData || type == ntfs::kTypeEnd;
}

}  // namespace

// ---------------------------------------------------------------------------
// The structure tests.

bool TestFsStructure(ByteView sector, u32& type, u64 lba, bool fatDirDetection) {
  type = kNoKind;
  const u32 first = sector.U32(0);
  const bool bootSignature = HasBootSignature(sector);
  // Most sectors end here. A partition table without boot code (every
  // extended boot record, and the MBR that partitioning tools write) begins
  // with zeros too, so the 55 AA ending is still looked at.
  if (first == 0 && !bootSignature) return false;
  if (fatDirDetection && sector.U8(0) != 0 && FirstEntryMayBeDirEntry(sector) &&
      IsDirSector(sector.Sub(0, kSectorBytes))) {
    type = kKindFolder;
    return true;
  }
  if (bootSignature) {
    // Whatever disk geometry the formatter wrote; the partition rebuild
    // checks each against the structures it points to. FAT12 boot sectors
    // are kept with the FAT16 ones: the same BPB, the table width decided
    // by the cluster count.
    u32 t = kNoKind;
    switch (BootSectorKind(sector)) {
      case FileSystemKind::kNtfs: t = kKindNtfsBoot; break;
      case FileSystemKind::kFat12:
      case FileSystemKind::kFat16: t = kKindFat16Boot; break;
      case FileSystemKind::kFat32: t = kKindFat32Boot; break;
      case FileSystemKind::kExfat: t = kKindExfatBoot; break;
      case FileSystemKind::kNone:
      case FileSystemKind::kViewTable:
      case FileSystemKind::kCarved:
      case FileSystemKind::kRebuiltFat32:
      case FileSystemKind::kRebuiltExfat: break;
    }
    for (int k = 0; k < mbr::kEntries; ++k) {
      if (IsValidPartEntry(ReadPartEntry(sector, k))) {
        t = lba == 0 ? kKindMbr : kKindEbr;
        break;
      }
    }
    if (t != kNoKind) {
      type = t;
      return true;
    }
    // A record whose update sequence number happens to be AA55 is still
    // looked at below.
  }
  if (first == kMagicFile) {
    const u32 used = sector.U32(ntfs::kRecUsedBytes);
    if (sector.U16(ntfs::kRecFirstAttr) == ntfs::kRecFirstAttr31 && sector.U32(ntfs::kRecAllocated) == kRecordBytes &&
        used <= kRecordBytes && used % 8 == 0 && IsRecordFirstType(sector.U32(kRecFirstType))) {
      type = kKindFileRecord;
      return true;
    }
    return false;
  }
  if (first == kMagicIndx) {
    type = kKindDirEntry;
    return true;
  }
  if (lba == gpt::kHeaderLba && IsGptHeader(sector)) {
    type = kKindGptHeader;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// SectorClassifier

SectorClassifier::SectorClassifier()
    : carving_(CarveHooks{[this](ByteView run, u64 lba) { return store_.KeepExfatRun(SummarizeExfatRun(run, lba)); },
                          nullptr}),
      recordCopy_(kRecordBytes) {}

std::shared_ptr<SectorClassifier> MakeSectorClassifier() { return std::make_shared<SectorClassifier>(); }

void SectorClassifier::Reset(u64 deviceSectors) {
  store_.Reset(deviceSectors);
  carving_.Reset();
  tailMap_.Clear();
  blockHits_.clear();
  knownMft_.clear();
  knownMftFresh_ = false;
  haveLastMft_ = false;
  lastMft_ = FileFrag{};
}

void SectorClassifier::BeginScan(DiskScan& scan) {
  const PartInfo& device = scan.Device();
  SectorTailMap loadedTails;
  if (loadedFromSave_) {
    // The store was rebuilt from a saved scan: keep it, the document details
    // its file hits link to and the files still waiting for their size;
    // start the rest afresh.
    loadedFromSave_ = false;
    DocDetailsStore details = std::move(carving_.Context().details);
    PendingCarveList waiting = std::move(carving_.Pending());
    carving_.Reset();
    carving_.Context().details = std::move(details);
    carving_.Pending() = std::move(waiting);
    // The tails of the sectors read before the save, when they cover the
    // range scanned now.
    loadedTails = std::move(tailMap_);
    tailMap_.Clear();
    blockHits_.clear();
    haveLastMft_ = false;
  } else {
    Reset(device.DevSectors);
  }
  // Size rules never wait for data past the scanned range.
  carving_.SetDataEnd(device.EndLba());
  showWhileScanning_ = scan.Param().On(kOptShowWhileScanning);
  if (scan.WantsSectorTailMap()) {
    if (loadedTails.Active() && loadedTails.StartLba() == device.StartLba &&
        loadedTails.SectorCount() == device.SectorCount) {
      tailMap_ = std::move(loadedTails);
    } else {
      tailMap_.Reset(device.StartLba, device.SectorCount);
    }
  }
  if (scanBeginHook_) scanBeginHook_(scan);
}

void SectorClassifier::PrepareLoadedStore(u64 deviceSectors) {
  store_.Reset(deviceSectors);
  loadedFromSave_ = true;
}

void SectorClassifier::CountKept(u32 type, ScanCounters& counters) {
  switch (type) {
    case kKindEbr: ++counters.ebrs; break;
    case kKindNtfsBoot: ++counters.ntfsBoots; break;
    case kKindFileRecord: ++counters.fileRecords; break;
    case kKindDirEntry: ++counters.indexRecords; break;
    case kKindFat16Boot:
    case kKindFat32Boot: ++counters.fatBoots; break;
    case kKindFolder: ++counters.fatDirSectors; break;
    case kKindExfatBoot: ++counters.exfatBoots; break;
    case kKindExfatDirEntry: ++counters.exfatDirSectors; break;
    default:
      if (type >= kFirstFileType && type <= kLastFileType) ++counters.files;
      break;
  }
}

void SectorClassifier::RecountFound(DiskScan& /*scan*/, ScanCounters& counters) {
  for (u64 c = 0; c < store_.ChunkCount(); ++c) {
    for (const SignatureHit& hit : store_.ChunkHits(c)) CountKept(hit.type, counters);
  }
}

namespace {

ClassifyEnv ScanEnv(DiskScan& scan) {
  ClassifyEnv env;
  env.fatDirDetection = scan.FatDirDetection();
  env.device = &scan.Device();
  env.queueChunk = [&scan](u64 lba) { return scan.QueuePriorityChunk(lba); };
  env.scan = &scan;
  env.ntfsWalk = &scan.Walk().ntfs;
  return env;
}

}  // namespace

u32 SectorClassifier::HandNewReadData(DiskScan& scan, const ScanBlock& block) {
  return ClassifyBlock(block.DataView(), block.Lba(), ScanEnv(scan), scan.Counters());
}

std::unique_ptr<BlockPrescan> SectorClassifier::Prescan(const DiskScan& scan, const ScanBlock& block) {
  auto prescan = std::make_unique<SectorPrescan>();
  // Each sector is looked at alone: a piece at a time gives what the whole
  // block at once does.
  thread_local std::vector<SectorCandidate> found;
  block.ForEachPiece([&](ByteView piece, u32 firstSector) {
    PrescanBlock(piece, block.Lba() + firstSector, scan.FatDirDetection(), block.KnownZero(), found);
    for (SectorCandidate c : found) {
      c.index += firstSector;
      prescan->candidates.push_back(c);
    }
  });
  return prescan;
}

u32 SectorClassifier::HandPrescannedData(DiskScan& scan, const ScanBlock& block, const BlockPrescan* prescan) {
  const auto* sectors = dynamic_cast<const SectorPrescan*>(prescan);
  if (sectors == nullptr) return HandNewReadData(scan, block);
  return ClassifyCandidates(block.DataView(), block.Lba(), sectors->candidates, ScanEnv(scan), scan.Counters());
}

void SectorClassifier::FinishBlock(DiskScan& scan, const ScanBlock& block, u32 fileRecords) {
  // The carving window holds on to the block where it lies for good (a
  // mapped image) rather than copying it.
  const BlockKeep& keep = block.StableKeep();
  FinishClassifiedBlock(keep ? block.StableView() : block.DataView(), block.Lba(), scan.Counters(), &scan, keep);
  if (blockDoneHook_) blockDoneHook_(scan, block, fileRecords);
}

void SectorClassifier::EndScan(DiskScan& /*scan*/) {
  // The hits, the kept structures, the carving details and the tail map stay
  // for the assembly; only the per-block scratch goes.
  blockHits_.clear();
  blockHits_.shrink_to_fit();
  candidates_.clear();
  candidates_.shrink_to_fit();
  knownMft_.clear();
  knownMftFresh_ = false;
}

void SectorClassifier::PrescanBlock(ByteView block, u64 blockLba, bool fatDirDetection, bool knownZero,
                                    std::vector<SectorCandidate>& candidates) {
  candidates.clear();
  const u32 sectors = static_cast<u32>(std::min<std::size_t>(block.size() / kSectorBytes, kChunkSectors));
  const bool tails = tailMap_.Active();
  if (knownZero) {
    // Zeros match no test and have the tail value 0.
    if (tails) {
      for (u32 i = 0; i < sectors; ++i) tailMap_.Record(blockLba + i, ByteView());
    }
    return;
  }
  for (u32 i = 0; i < sectors; ++i) {
    const u64 lba = blockLba + i;
    const ByteView sector(block.data() + static_cast<std::size_t>(i) * kSectorBytes, kSectorBytes);
    if (tails) tailMap_.Record(lba, sector);
    // A memory of its own for each sector: an exFAT directory sector that
    // the scan's memory will turn down as a continuation is still a
    // candidate here.
    SignatureMemory fresh;
    u32 signatureType = kNoKind;
    const bool signature = RecognizeSignature(sector, signatureType, lba, fresh);
    u32 structureType = kNoKind;
    TestFsStructure(sector, structureType, lba, fatDirDetection);
    if (signature || structureType != kNoKind) candidates.push_back(SectorCandidate{i, signature, structureType});
  }
}

u32 SectorClassifier::ClassifyBlock(ByteView block, u64 blockLba, const ClassifyEnv& env, ScanCounters& counters) {
  PrescanBlock(block, blockLba, env.fatDirDetection, false, candidates_);
  return ClassifyCandidates(block, blockLba, candidates_, env, counters);
}

u32 SectorClassifier::ClassifyCandidates(ByteView block, u64 blockLba, std::span<const SectorCandidate> candidates,
                                         const ClassifyEnv& env, ScanCounters& counters) {
  blockHits_.clear();
  blockLba_ = blockLba;
  knownMftFresh_ = false;
  const u32 sectors = static_cast<u32>(std::min<std::size_t>(block.size() / kSectorBytes, kChunkSectors));
  u32 fileRecords = 0;
  for (const SectorCandidate& c : candidates) {
    if (c.index >= sectors) break;
    if (c.signature) {
      SignatureHit hit;
      if (carving_.CarveSector(block, blockLba, c.index, hit)) {
        blockHits_.push_back(hit);
        if (hit.type <= kLastFileType) {
          ++counters.files;
        } else if (hit.type == kKindExfatDirEntry) {
          ++counters.exfatDirSectors;
        }
      }
    }
    if (c.structureType != kNoKind && ClassifySector(block, blockLba, c.index, c.structureType, env, counters)) {
      ++fileRecords;
    }
  }
  return fileRecords;
}

u32 SectorClassifier::ClassifyBlockInOrder(ByteView block, u64 blockLba, const ClassifyEnv& env,
                                           ScanCounters& counters) {
  blockHits_.clear();
  blockLba_ = blockLba;
  knownMftFresh_ = false;
  const u32 sectors = static_cast<u32>(std::min<std::size_t>(block.size() / kSectorBytes, kChunkSectors));
  const bool tails = tailMap_.Active();
  u32 fileRecords = 0;
  for (u32 i = 0; i < sectors; ++i) {
    const u64 lba = blockLba + i;
    const ByteView sector(block.data() + static_cast<std::size_t>(i) * kSectorBytes, kSectorBytes);
    if (tails) tailMap_.Record(lba, sector);

    SignatureHit hit;
    if (carving_.CarveSector(block, blockLba, i, hit)) {
      blockHits_.push_back(hit);
      if (hit.type <= kLastFileType) {
        ++counters.files;
      } else if (hit.type == kKindExfatDirEntry) {
        ++counters.exfatDirSectors;
      }
    }
    u32 type = kNoKind;
    if (!TestFsStructure(sector, type, lba, env.fatDirDetection)) continue;
    if (ClassifySector(block, blockLba, i, type, env, counters)) ++fileRecords;
  }
  return fileRecords;
}

bool SectorClassifier::ClassifySector(ByteView block, u64 blockLba, u32 index, u32 type, const ClassifyEnv& env,
                                      ScanCounters& counters) {
  const u64 lba = blockLba + index;
  // A record of an MFT that a listing already read.
  if (type == kKindFileRecord && InKnownMft(env, lba)) return false;
  if (!KeepStructure(env, block, index, lba, type)) return false;
  CountKept(type, counters);
  if (showWhileScanning_ && bootSectorHook_ &&
      (type == kKindNtfsBoot || type == kKindFat32Boot || type == kKindExfatBoot)) {
    const ByteView sector(block.data() + static_cast<std::size_t>(index) * kSectorBytes, kSectorBytes);
    bootSectorHook_(env.scan, type, lba, sector);
  }
  return type == kKindFileRecord;
}

void SectorClassifier::FinishClassifiedBlock(ByteView block, u64 blockLba, ScanCounters& counters, DiskScan* scan,
                                             std::shared_ptr<const void> keep) {
  // The block's hits go in first, so that a size determination finishing
  // below finds its hit wherever it started.
  store_.StoreBlockHits(std::move(blockHits_), blockLba);
  blockHits_ = {};
  carving_.NewBlock(
      block, blockLba,
      [&](const CarveState& finished) {
        if (store_.UpdateHit(finished) && finished.type == kKindExfatDirEntry) ++counters.exfatDirSectors;
        if (carveFinishedHook_) carveFinishedHook_(scan, finished);
      },
      std::move(keep));
}

bool SectorClassifier::InKnownMft(const ClassifyEnv& env, u64 lba) {
  if (haveLastMft_ && lba >= lastMft_.startLba && lba - lastMft_.startLba < lastMft_.sectorCount) return true;
  if (!knownMftFresh_) {
    knownMft_ = env.ntfsWalk ? env.ntfsWalk->KnownMftRuns() : std::vector<FileFrag>{};
    knownMftFresh_ = true;
  }
  for (const FileFrag& run : knownMft_) {
    if (lba >= run.startLba && lba - run.startLba < run.sectorCount) {
      lastMft_ = run;
      haveLastMft_ = true;
      return true;
    }
  }
  return false;
}

bool SectorClassifier::KeepStructure(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba, u32 type) {
  const ByteView sector = block.Sub(static_cast<std::size_t>(sectorIndex) * kSectorBytes, kSectorBytes);
  u32 details = 0;
  switch (type) {
    case kKindMbr:
    case kKindEbr:
    case kKindNtfsBoot:
    case kKindFat16Boot:
    case kKindFat32Boot:
    case kKindExfatBoot: details = store_.KeepSectorCopy(sector); break;
    case kKindFileRecord: return KeepFileRecord(env, block, sectorIndex, lba);
    case kKindDirEntry: return KeepIndexRecord(env, block, sectorIndex, lba);
    case kKindFolder: {
      FatDirSummary summary;
      if (!SummarizeDirSector(sector, summary)) return false;
      details = store_.KeepFatDir(summary);
      break;
    }
    case kKindGptHeader: QueueGptPartitions(env, block, sectorIndex, lba); break;
    default: return false;
  }
  blockHits_.push_back(SignatureHit{static_cast<u8>(type), 0, lba, 0, details});
  return true;
}

bool SectorClassifier::KeepFileRecord(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba) {
  // The record is summarised from a copy: the block itself is shared with
  // carving and the video collector, which must see the bytes as read.
  const std::size_t at = static_cast<std::size_t>(sectorIndex) * kSectorBytes;
  std::span<u8> copy(recordCopy_.data(), kRecordBytes);
  if (block.Has(at, kRecordBytes)) {
    std::memcpy(copy.data(), block.data() + at, kRecordBytes);
  } else {
    // The second sector lies in the next block: read the record afresh.
    if (env.device == nullptr) return false;
    DevHandle dev;
    if (!OpenPartDev(*env.device, dev)) return false;
    const bool ok = ReadDevSector(dev, copy, lba, static_cast<u32>(kRecordBytes / kSectorBytes));
    CloseDev(dev);
    if (!ok) return false;
  }
  copy[kRecSectorEnd1] = copy[kRecUsaWord1];
  copy[kRecSectorEnd1 + 1] = copy[kRecUsaWord1 + 1];
  copy[kRecSectorEnd2] = copy[kRecUsaWord2];
  copy[kRecSectorEnd2 + 1] = copy[kRecUsaWord2 + 1];
  FileRecordSummary summary;
  if (!SummarizeFileRecord(ByteView(copy.data(), copy.size()), summary)) return false;
  const u32 link = store_.KeepFileRecord(std::move(summary));
  blockHits_.push_back(SignatureHit{static_cast<u8>(kKindFileRecord), 0, lba, 0, link});
  return true;
}

bool SectorClassifier::KeepIndexRecord(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba) {
  const std::size_t at = static_cast<std::size_t>(sectorIndex) * kSectorBytes;
  const ByteView record = block.Sub(at, kIndxBytes);
  const std::optional<u32> parent = IndxFirstParent(record);
  if (!parent) return false;
  if (record.size() == kIndxBytes && record.U16(ntfs::kIndxUsaOffset) == ntfs::kIndxUpdateSeq &&
      record.U16(ntfs::kIndxUsaCount) == ntfs::kIndxUsaWords) {
    const u16 usn = record.U16(ntfs::kIndxUpdateSeq);
    bool whole = true;
    for (std::size_t j = 0; j < kIndxSectors && whole; ++j) whole = record.U16((j + 1) * kSectorBytes - 2) == usn;
    // The parser fixes up its own copy of the record. A record of a listed
    // volume gives only what its slack holds: its live entries are listed.
    if (whole && env.ntfsWalk) {
      const bool known = env.ntfsWalk->IsKnownIndexCluster(lba);
      ParseIndxRecord(record, *env.ntfsWalk, known ? IndxEntries::kSlackOnly : IndxEntries::kAll);
    }
  }
  blockHits_.push_back(SignatureHit{static_cast<u8>(kKindDirEntry), 0, lba, 0, *parent});
  return true;
}

void SectorClassifier::QueueGptPartitions(const ClassifyEnv& env, ByteView block, u32 sectorIndex, u64 lba) {
  if (!env.queueChunk) return;
  const std::size_t entriesBytes = kGptEntrySectors * kSectorBytes;
  std::vector<u8> read;
  ByteView entries;
  // The entries follow the header; the block holds them unless it ends first.
  const std::size_t at =
      (static_cast<std::size_t>(sectorIndex) + (gpt::kDefaultArrayLba - gpt::kHeaderLba)) * kSectorBytes;
  if (lba == gpt::kHeaderLba && block.Has(at, entriesBytes)) {
    entries = block.Sub(at, entriesBytes);
  } else {
    if (env.device == nullptr) return;
    DevHandle dev;
    if (!OpenPartDev(*env.device, dev)) return;
    read.assign(entriesBytes, 0);
    const bool ok = ReadDevSector(dev, read, gpt::kDefaultArrayLba, kGptEntrySectors);
    CloseDev(dev);
    if (!ok) return;
    entries = ByteView(read.data(), read.size());
  }
  for (std::size_t e = 0; e + gpt::kDefaultEntryBytes <= entries.size(); e += gpt::kDefaultEntryBytes) {
    const u64 first = entries.U64(e + gpt::kEntryFirstLba);
    if (first != 0) env.queueChunk(first);
  }
}

}  // namespace solvane
