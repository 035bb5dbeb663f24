/*
 * Picks, among candidate FAT32 tables, the first one whose chains agree with a found root
 * directory and with the subfolders that root lists. MatchFatTable reads the root's first cluster
 * once. For each candidate table it runs MatchCluster over that cluster, then over each listed
 * live subfolder in turn, without going a level deeper. A shared MatchState carries the agreeing
 * count across clusters. Any contradicting entry rejects the table at once.
 */
#include "parsefilesystem/parsefat/fatmatch.h"

#include <algorithm>

#include "base/log.h"
#include "parsefilesystem/parsefat/fatdirentry.h"

namespace solvane {

namespace {

// Raw table entries are compared unmasked here, so only this exact FAT32 end-of-chain value counts
// as an end.
constexpr u32 kEndOfChain = 0x0FFFFFFF;

enum class Verdict { kGoOn, kMatched, kRejected };

struct MatchState {
  ByteView table;
  u32 entries = 0;
  u32 spc = 0;
  u32 matches = 0;
};

// One cluster of directory entries against the table. subdirs (when given)
// collects the live subfolders' clusters.
Verdict MatchCluster(ByteView cluster, MatchState& m, std::vector<u32>* subdirs) {
  using namespace fatdir;
  for (std::size_t at = 0; at + kEntryBytes <= cluster.size(); at += kEntryBytes) {
    // Each 512-byte sector must look like directory entries. The first one that doesn't ends this
    // cluster's scan, as does a first byte of 0.
    if (at % kSectorBytes == 0 && !IsDirSector(cluster.Sub(at, kSectorBytes))) break;
    const ByteView e = cluster.Sub(at, kEntryBytes);
    const u8 first = e.U8(0);
    if (first == 0) break;
    const u8 attr = e.U8(kAttributes);
    if (attr == kAttrLabel || attr == kAttrArchiveLabel || attr == kAttrLongName || first == kDeleted) continue;
    // The '.' and '..' entries in the first two slots point at this folder and its parent, not at
    // data of their own.
    if (at < 2 * kEntryBytes && first == '.') continue;
    const u32 c = (static_cast<u32>(e.U16(kClusterHigh)) << 16) | e.U16(kClusterLow);
    if (c < 2 || c >= m.entries) continue;
    // If entry c - 1 equals c, the cluster before chains into c, so c cannot start a file. If
    // entry c is 0, c is free, yet a live entry claims it.
    const u32 previous = m.table.U32(static_cast<std::size_t>(c - 1) * 4);
    const u32 own = m.table.U32(static_cast<std::size_t>(c) * 4);
    if ((attr & kAttrDirectory) != 0) {
      if (previous == c || own == 0) return Verdict::kRejected;
      if (subdirs) subdirs->push_back(c);
    } else {
      const u32 size = e.U32(kFileSize);
      if (size == 0) continue;
      if (previous == c || own == 0) return Verdict::kRejected;
      // For example, spc 8 gives 4096-byte clusters: a 4096-byte file must end in its first
      // cluster, and a 4097-byte file must not.
      const bool oneCluster = size <= static_cast<u64>(m.spc) * kSectorBytes;
      if (oneCluster ? own != kEndOfChain : own == kEndOfChain) return Verdict::kRejected;
    }
    if (++m.matches >= kFatMatchEntries) return Verdict::kMatched;
  }
  return Verdict::kGoOn;
}

}  // namespace

std::optional<std::size_t> MatchFatTable(DevHandle& dev, const FoundRootRun& root, u32 spc,
                                         std::span<const FoundFatTable> tables) {
  if (spc == 0 || spc > 128) return std::nullopt;
  std::vector<u8> cluster(static_cast<std::size_t>(spc) * kSectorBytes);
  std::vector<u8> rootCluster(cluster.size());
  if (!ReadDevSector(dev, rootCluster, root.lba, spc)) return std::nullopt;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const FoundFatTable& found = tables[t];
    if (!found.bytes || found.lba >= root.lba || root.lba - found.lba >= kFatMatchReach) continue;
    MatchState m;
    m.table = ByteView(found.bytes->data(), found.bytes->size());
    m.entries = static_cast<u32>(std::min<std::size_t>(found.bytes->size() / 4, 0xFFFFFFFFu));
    m.spc = spc;
    std::vector<u32> subdirs;
    Verdict verdict = MatchCluster(ByteView(rootCluster.data(), rootCluster.size()), m, &subdirs);
    for (std::size_t i = 0; verdict == Verdict::kGoOn && i < subdirs.size(); ++i) {
      // The root is taken as cluster 2, so cluster c lies at root.lba + (c - 2) * spc. For
      // example, c 5 with spc 8 gives root.lba + 24. Only sectors the scan already recognised as
      // directory sectors are read.
      const u64 lba = root.lba + static_cast<u64>(subdirs[i] - 2) * spc;
      if (!std::binary_search(root.dirSectorLbas.begin(), root.dirSectorLbas.end(), lba)) continue;
      if (!ReadDevSector(dev, cluster, lba, spc)) continue;
      verdict = MatchCluster(ByteView(cluster.data(), cluster.size()), m, nullptr);
    }
    // A table whose subfolders run out while still at kGoOn is passed over, and the next candidate
    // is tried.
    if (verdict == Verdict::kMatched) {
      LogF("MatchFatTable MatchNum: %u  FatTableLba: %llu  FatTableSize: %u", m.matches,
           static_cast<unsigned long long>(found.lba), static_cast<u32>(found.bytes->size()));
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace solvane
