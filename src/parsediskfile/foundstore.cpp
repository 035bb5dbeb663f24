/*
 * Keeps a scan's signature hits in one lba-ordered list per kChunkSectors-sized chunk of the
 * device, plus deques of side records (sector copies, file record summaries, FAT folder and exFAT
 * run summaries) that a hit reaches through its details field as a 1-based link. Reset must size
 * the chunk table first; StoreBlockHits fills chunks, UpdateHit applies carving results, and
 * CollectHits and ChunkHits read them back. FilterHitsByOptions drops hits of analyses or file
 * types the options turn off.
 */
#include "parsediskfile/foundstore.h"

#include <algorithm>
#include <cstring>

#include "filetypes/filetypes.h"
#include "parsediskfile/scanblock.h"

namespace solvane {

namespace {

constexpr u32 kFirstStructureKind = 220;  // types above 219 are structures
constexpr u32 kLastVideoPieceMatch = 209;

const std::vector<SignatureHit>& EmptyList() {
  static const std::vector<SignatureHit> empty;
  return empty;
}

// Link 0 means no record and link n is element n - 1. Deque push_back leaves earlier elements in
// place, so returned pointers stay valid as more records are kept.
template <typename T>
const T* ByLink(const std::deque<T>& store, u32 link) {
  if (link == 0 || link > store.size()) return nullptr;
  return &store[link - 1];
}

bool ByLba(const SignatureHit& a, const SignatureHit& b) { return a.lba < b.lba; }

}  // namespace

bool KeepsSectorCopy(u32 type) {
  return type == kKindMbr || type == kKindEbr || type == kKindNtfsBoot || type == kKindFat16Boot ||
         type == kKindFat32Boot || type == kKindExfatBoot;
}

// One chunk per kChunkSectors sectors, rounding up; shrink_to_fit frees the old lists before
// resizing.
void FoundStore::Reset(u64 deviceSectors) {
  chunks_.clear();
  chunks_.shrink_to_fit();
  chunks_.resize(static_cast<std::size_t>((deviceSectors + kChunkSectors - 1) / kChunkSectors));
  sectors_.clear();
  fileRecords_.clear();
  fatDirs_.clear();
  exfatRuns_.clear();
}

// Replaces the chunk's whole list; a block beyond the chunk table is dropped.
void FoundStore::StoreBlockHits(std::vector<SignatureHit> hits, u64 blockLba) {
  const u64 index = blockLba / kChunkSectors;
  if (index >= chunks_.size()) return;
  chunks_[static_cast<std::size_t>(index)] = std::move(hits);
}

// Needs each chunk list sorted by lba for lower_bound. The first hit at finished.start is
// overwritten (for video piece types only one of the same type) and false returned; true only when
// a new hit is inserted, at its sorted position.
bool FoundStore::UpdateHit(const CarveState& finished) {
  const u64 index = finished.start / kChunkSectors;
  if (index >= chunks_.size()) return false;
  std::vector<SignatureHit>& list = chunks_[static_cast<std::size_t>(index)];
  const bool videoPiece = finished.type >= kFirstVideoPieceType && finished.type <= kLastVideoPieceMatch;
  SignatureHit probe;
  probe.lba = finished.start;
  auto it = std::lower_bound(list.begin(), list.end(), probe, ByLba);
  for (; it != list.end() && it->lba == finished.start; ++it) {
    if (videoPiece && it->type != finished.type) continue;
    it->type = static_cast<u8>(finished.type);
    it->result = static_cast<u8>(finished.result);
    it->size = finished.size;
    it->details = finished.details;
    return false;
  }
  // A structure found by its size rule alone (its hit waited for the rule):
  // only a confirmed one is kept.
  if (finished.type < kFirstStructureKind || finished.result != kCarveValid) return false;
  const SignatureHit hit = HitOfState(finished);
  list.insert(std::upper_bound(list.begin(), list.end(), hit, ByLba), hit);
  return true;
}

// With inRange only chunks overlapping the device are read, and each hit is still checked against
// [StartLba, EndLba) because edge chunks can hold hits outside it.
std::vector<SignatureHit> FoundStore::CollectHits(bool structuresOnly, bool inRange, const PartInfo& device) const {
  std::vector<SignatureHit> out;
  u64 first = 0;
  u64 last = chunks_.size();
  if (inRange) {
    first = std::min<u64>(device.StartLba / kChunkSectors, chunks_.size());
    last = std::min<u64>((device.EndLba() + kChunkSectors - 1) / kChunkSectors, chunks_.size());
  }
  for (u64 c = first; c < last; ++c) {
    for (const SignatureHit& hit : chunks_[static_cast<std::size_t>(c)]) {
      if (structuresOnly && hit.type < kFirstStructureKind) continue;
      if (inRange && (hit.lba < device.StartLba || hit.lba >= device.EndLba())) continue;
      out.push_back(hit);
    }
  }
  return out;
}

const std::vector<SignatureHit>& FoundStore::ChunkHits(u64 chunkIndex) const {
  return chunkIndex < chunks_.size() ? chunks_[static_cast<std::size_t>(chunkIndex)] : EmptyList();
}

std::size_t FoundStore::HitCount() const {
  std::size_t n = 0;
  for (const auto& list : chunks_) n += list.size();
  return n;
}

// Copies at most one SectorCopy's worth; a shorter sector leaves the rest as constructed. Returns
// the new record's 1-based link.
u32 FoundStore::KeepSectorCopy(ByteView sector) {
  SectorCopy& copy = sectors_.emplace_back();
  const std::size_t n = std::min(sector.size(), copy.size());
  if (n > 0) std::memcpy(copy.data(), sector.data(), n);
  return static_cast<u32>(sectors_.size());
}

u32 FoundStore::KeepFileRecord(FileRecordSummary summary) {
  fileRecords_.push_back(std::move(summary));
  return static_cast<u32>(fileRecords_.size());
}

u32 FoundStore::KeepFatDir(const FatDirSummary& summary) {
  fatDirs_.push_back(summary);
  return static_cast<u32>(fatDirs_.size());
}

u32 FoundStore::KeepExfatRun(const ExfatDirRunSummary& summary) {
  exfatRuns_.push_back(summary);
  return static_cast<u32>(exfatRuns_.size());
}

const SectorCopy* FoundStore::SectorCopyOf(const SignatureHit& hit) const {
  return KeepsSectorCopy(hit.type) ? ByLink(sectors_, hit.details) : nullptr;
}

const FileRecordSummary* FoundStore::FileRecord(const SignatureHit& hit) const {
  return hit.type == kKindFileRecord ? ByLink(fileRecords_, hit.details) : nullptr;
}

const FatDirSummary* FoundStore::FatDir(const SignatureHit& hit) const {
  return hit.type == kKindFolder ? ByLink(fatDirs_, hit.details) : nullptr;
}

const ExfatDirRunSummary* FoundStore::ExfatRun(const SignatureHit& hit) const {
  return hit.type == kKindExfatDirEntry ? ByLink(exfatRuns_, hit.details) : nullptr;
}

// Returns at once when every file type and all three analyses are on. Otherwise drops NTFS kinds,
// FAT kinds up to kKindFolder, exFAT kinds and disabled file types as the options say, keeping
// order.
void FilterHitsByOptions(std::vector<SignatureHit>& hits, const ScanParam& param) {
  const bool allTypes = AllFileTypesEnabled();
  const bool fat = param.On(kOptAnalyseFat);
  const bool ntfs = param.On(kOptAnalyseNtfs);
  const bool exfat = param.On(kOptAnalyseExfat);
  if (allTypes && fat && ntfs && exfat) return;
  std::vector<SignatureHit> kept;
  kept.reserve(hits.size());
  for (const SignatureHit& hit : hits) {
    const u32 t = hit.type;
    if (!ntfs && t >= kKindNtfsBoot && t <= kKindDirEntry) continue;
    if (!fat && t >= kKindFat16Boot && t <= kKindFolder) continue;
    if (!exfat && (t == kKindExfatBoot || t == kKindExfatDirEntry)) continue;
    if (!allTypes && t >= kFirstFileType && t <= kLastFileType && !IsFileTypeEnabled(t)) continue;
    kept.push_back(hit);
  }
  hits = std::move(kept);
}

}  // namespace solvane
