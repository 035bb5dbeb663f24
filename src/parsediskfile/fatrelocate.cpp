/*
 * Repairs deleted FAT32 directory entries whose start cluster kept only its low 16 bits, by trying
 * each free cluster that shares that low word. BuildClusterTypeMap sizes a per-cluster cache of
 * classification codes, and RelocateFat32Entries walks a range of file-table records, passing each
 * eligible deleted one to a Relocator. The Relocator matches candidate clusters by recognised
 * content, folder ".." links, sector-tail values and the clusters of nearby records, then rewrites
 * the record's start cluster and marks it relocated. The FAT walk drives all this through hooks
 * that keep one cache per thread, built before the walk and dropped after the pass that includes
 * files.
 */
#include "parsediskfile/fatrelocate.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "catalogue/records.h"
#include "filetypes/carving/recognize.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/classifier.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/sectortail.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/parsefat.h"

namespace solvane {

namespace {

// Upper bound on cache entries, one byte each, so a very large cluster count cannot demand an
// unbounded allocation.
constexpr u32 kMaxClusterMapEntries = 0x4000000;
constexpr u32 kHighWordMask = 0x0FFF0000;  // bits 16-27 of a FAT32 cluster number
// How many record ids Neighbours visits on each side of the entry before it stops looking.
constexpr u32 kNeighbourSteps = 500;
// Record ids below this are never taken as neighbours.
constexpr u32 kFirstOrdinaryId = 6;

bool IsFat32Kind(FileSystemKind kind) {
  return kind == FileSystemKind::kFat32 || kind == FileSystemKind::kRebuiltFat32;
}

// Builds a dummy name "x.<ext>" for the name-based type lookup; 0 means the extension is not
// known.
u32 TypeOfExtension(std::u16string_view ext) {
  std::u16string name = u"x.";
  name += ext;
  return FileTypeOfName(name);
}

// The type ids the repair treats apart, looked up once in the catalogue.
struct RelocationTypes {
  std::vector<u32> tailTested;
  std::vector<u32> officeOld;  // doc, xls, ppt
  std::vector<u32> officeNew;  // docx, xlsx, pptx: match a zip entry
  std::vector<u32> cameraRaw;  // match a tif entry
  u32 zip = 0;
  u32 jar = 0;
  u32 tif = 0;

  // Built once through a function-local static. An extension the catalogue does not know (id 0) is
  // left out of the lists and leaves a single id at 0, which callers check before comparing.
  static const RelocationTypes& Get() {
    static const RelocationTypes types = [] {
      RelocationTypes t;
      auto ids = [](std::initializer_list<std::u16string_view> exts) {
        std::vector<u32> out;
        for (const auto ext : exts) {
          const u32 id = TypeOfExtension(ext);
          if (id != 0) out.push_back(id);
        }
        return out;
      };
      t.tailTested = ids({u"pdf", u"mht", u"png", u"gif", u"jpg", u"cr2", u"html", u"txt", u"h", u"c", u"cpp", u"java",
                          u"php", u"js", u"css"});
      t.officeOld = ids({u"doc", u"xls", u"ppt"});
      t.officeNew = ids({u"docx", u"xlsx", u"pptx"});
      t.cameraRaw = ids({u"cr2", u"raw", u"dng", u"nef", u"pef", u"sr2", u"mef", u"orf"});
      t.zip = TypeOfExtension(u"zip");
      t.jar = TypeOfExtension(u"jar");
      t.tif = TypeOfExtension(u"tif");
      return t;
    }();
    return types;
  }
};

bool Contains(const std::vector<u32>& list, u32 id) { return std::find(list.begin(), list.end(), id) != list.end(); }

// Whether a cluster recognised as found matches an entry of type wanted.
bool TypesMatch(u32 found, u32 wanted, bool loose) {
  if (found == wanted) return true;
  if (!loose || found == 0) return false;
  const RelocationTypes& t = RelocationTypes::Get();
  if (Contains(t.officeOld, found) && Contains(t.officeOld, wanted)) return true;
  if (Contains(t.officeNew, found) && wanted == t.zip && t.zip != 0) return true;
  if (Contains(t.cameraRaw, found) && wanted == t.tif && t.tif != 0) return true;
  return false;
}

// The last sector of a file of size bytes at lba, and the tail value its
// last sector should have.
bool TailOf(u64 lba, u64 size, u64& last, u8& expected) {
  if (size == 0) return false;
  last = lba + (size + kSectorBytes - 1) / kSectorBytes - 1;
  const u64 rest = size % kSectorBytes;
  expected = rest == 0 ? 255 : static_cast<u8>((rest + 1) / 2);
  return true;
}

struct Proposal {
  u32 cluster = 0;
  u64 closeness = 0;
};

// Serves one RelocateFat32Entries call, holding references to the shared cache, device, volume and
// layout; table_ views the volume's FAT so candidate clusters can be checked for being free.
class Relocator {
 public:
  Relocator(ClusterTypeMap& map, const ScanStateCell& state, DevHandle& dev, PartInfo& volume, const FatLayout& layout,
            const SectorTailMap* tails)
      : map_(map),
        state_(state),
        dev_(dev),
        volume_(volume),
        layout_(layout),
        table_(FatTableView(volume)),
        tails_(tails) {}

  // A jar entry is searched as zip when both ids are known, and the saved type is restored
  // afterwards. Content search runs only for type ids from kFirstFileType to 232; a file with no
  // content match falls back to neighbour proposals. Only a changed, nonzero start counts as a
  // relocation.
  void Run(FoundFileInfo& rec) {
    const RelocationTypes& types = RelocationTypes::Get();
    const u32 before = rec.dataInfo;
    const u8 savedType = rec.typeId;
    if (types.jar != 0 && rec.typeId == types.jar && types.zip != 0) rec.typeId = static_cast<u8>(types.zip);
    bool found = false;
    if (rec.typeId >= kFirstFileType && rec.typeId <= 232) found = SearchContent(rec);
    if (!found && rec.IsFile()) NeighbourFallback(rec);
    rec.typeId = savedType;
    if (rec.dataInfo != before && rec.dataInfo != 0) {
      rec.flags = static_cast<u16>(rec.flags | kFlagRelocated);
      // dataLba follows the new cluster for folders and for types below kTypeSlotCount, and
      // becomes 0 when that cluster lies outside the data area.
      if (rec.IsFolder() || rec.typeId < kTypeSlotCount) {
        rec.dataLba = layout_.IsDataCluster(rec.dataInfo) ? layout_.ClusterLba(rec.dataInfo) : 0;
      }
    }
  }

 private:
  // Free means a data cluster whose 4-byte FAT entry lies inside the table view and holds 0.
  bool FreeInTable(u32 c) const {
    return layout_.IsDataCluster(c) && table_.Has(static_cast<std::size_t>(c) * 4, 4) &&
           FatEntryOf(table_, layout_, c) == 0;
  }

  // Whether a file of size bytes starting at c ends inside the volume.
  bool Fits(u32 c, u64 size) const {
    const u64 bytes = layout_.ClusterBytes();
    if (bytes == 0) return false;
    const u64 clusters = size == 0 ? 1 : (size + bytes - 1) / bytes;
    return static_cast<u64>(c) + clusters - 1 <= layout_.LastCluster();
  }

  // Classifies the cluster's first sector on first request and caches the code, with 0 meaning not
  // yet classified; callers must have checked map_.Covers(c).
  u8 CodeOf(u32 c) {
    u8& code = map_.codes[c];
    if (code == 0) code = static_cast<u8>(ClassifyCluster(dev_, layout_.ClusterLba(c)));
    return code;
  }

  // The first cluster a folder's ".." entry names, or nothing.
  bool DotDotNames(u32 c, u32 parentCluster) {
    std::array<u8, kSectorBytes> sector{};
    if (!ReadDevSectorSkipUsbc(dev_, sector, layout_.ClusterLba(c), 1)) return false;
    const ByteView dotdot = ByteView(sector.data(), sector.size()).Sub(fatdir::kEntryBytes, fatdir::kEntryBytes);
    return EntryFirstCluster(dotdot, true) == parentCluster;
  }

  // Gives 0 when the parent is missing, is the root, or starts at the root cluster, since a ".."
  // entry under the root names cluster 0.
  u32 ParentCluster(const FoundFileInfo& rec) const {
    const FoundFileInfo* parent = GetFileRecordRaw(*volume_.FileTable, rec.parentId, true);
    if (!parent || rec.parentId <= kRootId) return 0;  // the root: ".." names cluster 0
    return parent->dataInfo == layout_.rootCluster ? 0 : parent->dataInfo;
  }

  // Candidates are low, low + 65536, low + 2*65536 and so on up to the volume's cluster count. The
  // loop ends at the FAT32 entry mask or where the FAT view or the cache ends, and skips clusters
  // in use. Matching is loose unless a stop has been requested.
  bool SearchContent(FoundFileInfo& rec) {
    const u32 low = rec.dataInfo & 0xFFFF;
    const u64 clusters = layout_.spc == 0 ? 0 : volume_.SectorCount / layout_.spc;
    std::vector<u32> matches;
    const bool loose = !StopRequested(state_);
    for (u64 h = 0; h <= clusters / 65536; ++h) {
      const u64 wide = h * 65536 + low;
      if (wide > kFat32EntryMask) break;
      const u32 c = static_cast<u32>(wide);
      if (!table_.Has(static_cast<std::size_t>(c) * 4, 4) || !map_.Covers(c)) break;
      if (!FreeInTable(c)) continue;
      if (TypesMatch(CodeOf(c), rec.typeId, loose)) matches.push_back(c);
    }
    if (rec.IsFolder()) {
      // No match: the entry keeps its cluster; the walk reads nothing from a
      // cluster that does not hold the folder's entries.
      if (matches.empty()) return false;
      // Among several folder candidates the first whose ".." names the parent wins; otherwise the
      // lowest candidate is kept.
      u32 take = matches.front();
      if (matches.size() > 1) {
        const u32 parent = ParentCluster(rec);
        for (const u32 c : matches) {
          if (DotDotNames(c, parent)) {
            take = c;
            break;
          }
        }
      }
      rec.dataInfo = take;
      return true;
    }
    // A file cannot start where it would run past the volume's end.
    std::erase_if(matches, [&](u32 c) { return !Fits(c, rec.size); });
    if (matches.empty()) return false;
    // Tail-tested types take the first candidate whose last sector has exactly the expected tail
    // value.
    if (Contains(RelocationTypes::Get().tailTested, rec.typeId)) {
      for (const u32 c : matches) {
        if (TailExact(tails_, layout_.ClusterLba(c), rec.size)) {
          rec.dataInfo = c;
          return true;
        }
      }
    }
    // Drops candidates whose last sector's tail value exceeds the expected one; sectors outside
    // the tail map keep their candidate.
    std::erase_if(matches, [&](u32 c) { return !TailPlausible(tails_, layout_.ClusterLba(c), rec.size); });
    if (matches.empty()) return false;
    // A candidate that a neighbour also proposes wins, trying proposals in order of creation-time
    // closeness.
    const std::vector<Proposal> near = Neighbours(rec);
    for (const Proposal& p : near) {
      if (std::find(matches.begin(), matches.end(), p.cluster) != matches.end()) {
        rec.dataInfo = p.cluster;
        return true;
      }
    }
    // Otherwise the candidate nearest the closest neighbour's proposal wins, ties going to the
    // earlier one. Example: anchor 0x30005 with candidates 0x10005 and 0x20005 picks 0x20005,
    // distance 0x10000 against 0x20000.
    u32 take = matches.front();
    if (!near.empty()) {
      const u32 anchor = near.front().cluster;
      for (const u32 c : matches) {
        const u64 d = c > anchor ? c - anchor : anchor - c;
        const u64 best = take > anchor ? take - anchor : anchor - take;
        if (d < best) take = c;
      }
    }
    rec.dataInfo = take;
    return true;
  }

  // Each neighbour lends the high word of its start cluster, joined to this entry's low word. A
  // deleted neighbour without a high word gives nothing, clusters not free in the FAT are skipped,
  // and a cluster proposed twice keeps the smaller createTime distance.
  std::vector<Proposal> Neighbours(const FoundFileInfo& rec) const {
    std::vector<Proposal> list;
    const FoundFileTable& table = *volume_.FileTable;
    const u32 low = rec.dataInfo & 0xFFFF;
    auto propose = [&](u32 id) {
      if (id < kFirstOrdinaryId || id >= table.nextId) return;
      const FoundFileInfo* other = GetFileRecordRaw(table, id, true);
      if (!other || other == &rec) return;
      const bool live = (other->flags & kFlagInUse) != 0;
      const u32 high = other->dataInfo & kHighWordMask;
      if (!live && high == 0) return;
      const u32 c = high | low;
      if (!FreeInTable(c)) return;
      const u64 closeness = static_cast<u64>(
          std::llabs(static_cast<long long>(other->createTime) - static_cast<long long>(rec.createTime)));
      auto at = std::find_if(list.begin(), list.end(), [&](const Proposal& p) { return p.cluster == c; });
      if (at == list.end()) {
        list.push_back({c, closeness});
      } else {
        at->closeness = std::min(at->closeness, closeness);
      }
    };
    // Ids are visited alternately above and below, stopping once more than 4 proposals exist, or
    // at least 2 after 100 steps.
    for (u32 i = 0; i < kNeighbourSteps; ++i) {
      propose(rec.id + i);
      if (i != 0 && rec.id >= i) propose(rec.id - i);
      if (list.size() > 4 || (i >= 100 && list.size() >= 2)) break;
    }
    // The stable sort keeps visiting order among equal closeness, so ids nearer the entry come
    // first.
    std::stable_sort(list.begin(), list.end(),
                     [](const Proposal& a, const Proposal& b) { return a.closeness < b.closeness; });
    return list;
  }

  // Used when content search found nothing. Neighbour proposals that fit the volume get the
  // exact-tail test, then the plausible-tail test; if none passes that, the closest fitting
  // proposal is taken anyway, and with none fitting the entry keeps its cluster.
  void NeighbourFallback(FoundFileInfo& rec) {
    std::vector<Proposal> list = Neighbours(rec);
    std::erase_if(list, [&](const Proposal& p) { return !Fits(p.cluster, rec.size); });
    if (list.empty()) return;
    if (Contains(RelocationTypes::Get().tailTested, rec.typeId)) {
      for (const Proposal& p : list) {
        if (TailExact(tails_, layout_.ClusterLba(p.cluster), rec.size)) {
          rec.dataInfo = p.cluster;
          return;
        }
      }
    }
    std::vector<Proposal> kept = list;
    std::erase_if(kept,
                  [&](const Proposal& p) { return !TailPlausible(tails_, layout_.ClusterLba(p.cluster), rec.size); });
    rec.dataInfo = (kept.empty() ? list : kept).front().cluster;
  }

  ClusterTypeMap& map_;
  const ScanStateCell& state_;
  DevHandle& dev_;
  PartInfo& volume_;
  const FatLayout& layout_;
  ByteView table_;
  const SectorTailMap* tails_;
};

// Records with no start cluster and a name of "Dir" followed by 8 digits are skipped by the
// repair.
bool IsMadeUpDirName(const FoundFileInfo& rec) {
  const std::u16string_view name = rec.name.view();
  if (rec.dataInfo != 0 || name.size() != 11 || name.substr(0, 3) != u"Dir") return false;
  return std::all_of(name.begin() + 3, name.end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; });
}

// The walk's state between its hooks: one volume is listed at a time per
// thread.
struct WalkRepair {
  const PartInfo* volume = nullptr;
  ClusterTypeMap map;
};
// One per thread so concurrent walks keep separate caches; volume records which volume the cache
// map was built for.
thread_local WalkRepair tRepair;

// Returns the deep scan's tail map only when the installed classifier is a SectorClassifier whose
// active map covers both the volume's first and last sector; null otherwise, which turns the tail
// tests into no-ops.
const SectorTailMap* ScanTailMap(const PartInfo& volume) {
  const std::shared_ptr<BlockClassifier> classifier = GetScanPlugins().classifier;
  auto* sectors = dynamic_cast<SectorClassifier*>(classifier.get());
  if (!sectors) return nullptr;
  const SectorTailMap& map = sectors->TailMap();
  if (!map.Active() || !map.Covers(volume.StartLba) ||
      !map.Covers(volume.StartLba + (volume.SectorCount == 0 ? 0 : volume.SectorCount - 1))) {
    return nullptr;
  }
  return &map;
}

}  // namespace

// Indexed by cluster number, and data clusters start at 2, hence clusterCount + 2 entries up to
// the cap. An allocation failure leaves the map empty, which makes RelocateFat32Entries return
// false.
ClusterTypeMap BuildClusterTypeMap(const PartInfo& volume) {
  ClusterTypeMap map;
  FatLayout layout;
  if (!IsFat32Kind(volume.FsKind) || !FatLayoutOf(volume, layout)) return map;
  const u64 entries = std::min<u64>(static_cast<u64>(layout.clusterCount) + 2, kMaxClusterMapEntries);
  try {
    map.codes.assign(static_cast<std::size_t>(entries), 0);
  } catch (const std::bad_alloc&) {
    map.codes.clear();
  }
  return map;
}

// A sector opening with the "." entry followed by the ".." entry one directory entry later is a
// folder's first sector; anything else goes to signature recognition. A read failure, no
// recognition or type 0 all give kUnknownType.
u32 ClassifyCluster(DevHandle& dev, u64 lba) {
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSectorSkipUsbc(dev, sector, lba, 1)) return kUnknownType;
  const ByteView view(sector.data(), sector.size());
  static constexpr std::array<u8, 4> kDot{0x2E, 0x20, 0x20, 0x20};
  static constexpr std::array<u8, 4> kDotDot{0x2E, 0x2E, 0x20, 0x20};
  if (std::equal(kDot.begin(), kDot.end(), sector.begin()) &&
      std::equal(kDotDot.begin(), kDotDot.end(), sector.begin() + fatdir::kEntryBytes)) {
    return kKindFolder;
  }
  SignatureMemory memory;
  u32 type = kUnknownType;
  if (!RecognizeSignature(view, type, lba, memory)) return kUnknownType;
  return type == 0 ? kUnknownType : type;
}

bool TailExact(const SectorTailMap* map, u64 lba, u64 size) {
  u64 last = 0;
  u8 expected = 0;
  if (!map || !TailOf(lba, size, last, expected) || !map->Covers(last)) return false;
  return map->At(last) == expected;
}

// Accepts any tail value up to the expected one, so a sector that only partly matches is not ruled
// out.
bool TailPlausible(const SectorTailMap* map, u64 lba, u64 size) {
  u64 last = 0;
  u8 expected = 0;
  if (!map || !TailOf(lba, size, last, expected) || !map->Covers(last)) return true;
  return map->At(last) <= expected;
}

// Eligible records have an id matching their slot, a non-empty name, are deleted, have a zero high
// word, are not a made-up Dir name, and are folders unless includeFiles is set. Returns true once
// set up even if nothing moved; a stop request ends the loop early.
bool RelocateFat32Entries(ClusterTypeMap& map, const ScanStateCell& state, DevHandle& dev, PartInfo& volume,
                          u32 firstId, u32 endId, bool includeFiles, const SectorTailMap* tails) {
  if (!IsFat32Kind(volume.FsKind) || !volume.FileTable || endId <= firstId || endId <= 5) return false;
  if (map.codes.empty()) return false;
  FatLayout layout;
  if (!FatLayoutOf(volume, layout) || !layout.fat32) return false;
  FoundFileTable& table = *volume.FileTable;
  Relocator relocator(map, state, dev, volume, layout, tails);
  for (u32 id = firstId; id < endId && id < table.nextId; ++id) {
    if (StopRequested(state)) break;
    FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || rec->id != id || rec->name.view().empty()) continue;
    if ((rec->flags & kFlagInUse) != 0 || (rec->dataInfo & kHighWordMask) != 0) continue;
    if (!rec->IsFolder() && !includeFiles) continue;
    if (IsMadeUpDirName(*rec)) continue;
    relocator.Run(*rec);
  }
  return true;
}

bool IsStartGuessed(const PartInfo& volume, const FoundFileInfo& rec) {
  // The flag's bit means something else on NTFS.
  return IsFat32Kind(volume.FsKind) && (rec.flags & (kFlagRelocated | kFlagInUse)) == kFlagRelocated;
}

// beforeWalk builds a fresh cache, and relocateStartClusters rebuilds it when called for another
// volume. The pass with files (foldersOnly false) is treated as the last and drops the cache, so
// folder-only passes must come before it to reuse the cache.
void InstallFatRelocationHooks() {
  FatWalkHooks hooks;
  hooks.beforeWalk = [](const ScanStateCell&, DevHandle&, PartInfo& volume) {
    tRepair.volume = &volume;
    tRepair.map = BuildClusterTypeMap(volume);
  };
  hooks.relocateStartClusters = [](const ScanStateCell& state, DevHandle& dev, PartInfo& volume, u32 firstId, u32 endId,
                                   bool foldersOnly) {
    if (tRepair.volume != &volume) {
      tRepair.volume = &volume;
      tRepair.map = BuildClusterTypeMap(volume);
    }
    RelocateFat32Entries(tRepair.map, state, dev, volume, firstId, endId, !foldersOnly, ScanTailMap(volume));
    if (!foldersOnly) {
      tRepair.volume = nullptr;  // the walk is over
      tRepair.map = ClusterTypeMap{};
    }
  };
  SetFatWalkHooks(std::move(hooks));
}

}  // namespace solvane
