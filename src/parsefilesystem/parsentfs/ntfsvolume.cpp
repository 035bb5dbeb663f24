/*
 * Lists an NTFS volume from its MFT: the MFT's extents come from record 0 at the boot sector's MFT
 * cluster (or the mirror's), then every record is read in 4 MiB pieces into the volume's
 * found-file table. During the scan, records with an attribute list leave their unnamed $DATA in
 * an OwnDataMap, and accepted base records with several names or a list leave their names in a
 * name map. After the scan ResolveAttributeListsWith merges extension records into their bases,
 * then AddHardLinks adds a record per further name. ListNtfsVolume then records MFT and mirror
 * extents in walk and builds roots, summary, index items and the tree. Label, free space and
 * cluster bitmap each locate the MFT again and read records 3 and 6.
 */
#include "parsefilesystem/parsentfs/ntfsvolume.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"
#include "parsefilesystem/parsentfs/ntfsread.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"
#include "storage/parttable.h"

namespace solvane {

using namespace ntfs;

namespace {

constexpr u32 kPieceSectors = 8192;  // 4 MiB of records per read
constexpr u32 kVolumeRecord = 3;
constexpr u32 kBitmapRecord = 6;
// The first step of ResolveAttributeListsWith and SetVolumeSummary start their id loops here, so
// lower ids are never joined or summed up.
constexpr u32 kFirstUserId = 6;
constexpr std::size_t kMaxLabelChars = 128;

// The unnamed $DATA of a record as its own file data, kept for records whose
// attribute list names the record itself.
struct OwnData {
  // mftNumber is the record's own MFT number, which differs from its table id for records added
  // late with a fresh id; recordLba is 0 for those.
  u32 mftNumber = 0;
  NtfsDataAttr data;
  u64 recordLba = 0;
};
using OwnDataMap = std::unordered_map<u32, OwnData>;

// The sector of the MFT (or mirror) cluster given in the boot sector.
std::optional<u64> ClusterLba(const PartInfo& volume, std::size_t field) {
  const u32 clusterSectors = NtfsClusterSectors(volume);
  const u64 cluster = volume.Boot().U64(field);
  // A cluster number at or past the volume's cluster count gives nothing rather than an LBA
  // outside the volume; so does unusable cluster geometry.
  if (clusterSectors == 0 || cluster >= NtfsVolumeClusters(volume)) return std::nullopt;
  return volume.StartLba + cluster * clusterSectors;
}

// The MFT extents from the record at lba, when it is a FILE record whose
// first unnamed $DATA is non-resident.
bool MftRunsFromRecord(DevHandle& dev, const PartInfo& volume, u64 lba, MftRunList& runs) {
  // Cleared on entry, so runs holds only this record's extents and stays empty on every failure.
  runs.clear();
  const u32 recordBytes = NtfsRecordBytes(volume);
  const u32 recordSectors = recordBytes / kSectorBytes;
  MftRecordBuffer buffer{};
  const std::span<u8> record(buffer.data(), recordBytes);
  if (!ReadDevSector(dev, record, lba, recordSectors) || !ApplyRecordFixup(record)) return false;
  NtfsRecordInfo info;
  FileRecordFault why = FileRecordFault::kNone;
  if (!DecodeFileRecord(ByteView(record.data(), record.size()), info, kNoRecordPosition, SIZE_MAX, &why)) {
    LogF("MFT record at %llu refused (%s)", static_cast<unsigned long long>(lba), FileRecordFaultText(why));
    return false;
  }
  // A run list of two bytes or fewer holds at most a header and a one-byte count with no offset, a
  // sparse run, so it cannot place the MFT.
  if (!info.data.present || info.data.resident || info.data.runList.size() <= 2) return false;
  std::vector<ReadSegment> segs;
  if (!RunsToFrags(volume, ByteView(info.data.runList.data(), info.data.runList.size()), segs)) return false;
  // records numbers the extents: with 2-sector records, extents of 100 and 50 sectors get
  // firstRecord 0 and 50, holding records 0-49 and 50-74.
  u64 records = 0;
  constexpr u64 kRecordLimit = kMaxRecordNumber;
  for (const ReadSegment& s : segs) {
    if (records >= kRecordLimit) break;
    MftRun run{s.startLba, s.sectorCount, records};
    const u64 held = run.sectorCount / recordSectors;
    // The extent crossing kMaxRecordNumber is cut to whole records up to it, and the loop stops
    // before any later extent.
    if (held > kRecordLimit - records) run.sectorCount = (kRecordLimit - records) * recordSectors;
    records += run.sectorCount / recordSectors;
    runs.push_back(run);
  }
  return !runs.empty();
}

void AddFragsToKnown(const MftRunList& runs, NtfsWalkState& walk) {
  for (const MftRun& r : runs) {
    // Sparse extents, which RunsToFrags places at or past kUnknownSize, name no sectors and are
    // skipped.
    if (r.startLba < kUnknownSize) walk.AddKnownMftRun({r.startLba, r.sectorCount});
  }
}

// Bits set among the first `clusters` bits of bytes.
u64 CountSetBits(std::span<const u8> bytes, u64 firstBit, u64 clusters) {
  u64 count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // firstBit is the bitmap position of bytes[0], so each chunk continues where the last ended;
    // e.g. clusters 10, firstBit 8, byte 0xFF: two bits remain, the mask is 0x03 and 2 is counted.
    const u64 bit = firstBit + 8 * i;
    if (bit >= clusters) break;
    u8 b = bytes[i];
    if (clusters - bit < 8) b &= static_cast<u8>((1u << (clusters - bit)) - 1);
    count += static_cast<u64>(std::popcount(b));
  }
  return count;
}

// Streams the volume's $Bitmap (at most one bit per cluster) to sink.
bool StreamClusterBitmap(DevHandle& dev, const PartInfo& volume, const DataSink& sink) {
  MftRunList runs;
  if (!LocateMft(dev, volume, runs)) return false;
  const u32 recordBytes = NtfsRecordBytes(volume);
  MftRecordBuffer record{};
  if (!ReadMftRecord(dev, runs, kBitmapRecord, record, recordBytes)) return false;
  FoundFileInfo file;
  NtfsRecordInfo info;
  if (!DecodeFileRecord(ByteView(record.data(), recordBytes), info, kBitmapRecord) || !RecordInfoToFile(info, file)) {
    return false;
  }
  // An empty $Bitmap gives nothing to stream.
  if (file.size == 0) return false;
  // The size on disk bounds nothing: one bit per cluster is all there is.
  const u64 clusters = NtfsVolumeClusters(volume);
  // E.g. 1000 clusters need (1000 + 7) / 8 = 125 bytes however large the file claims to be.
  const u64 bytes = std::min<u64>(file.size, (clusters + 7) / 8);
  if (bytes == 0) return false;
  const auto opt = MftRecordLba(runs, kBitmapRecord, recordBytes / kSectorBytes);
  // A resident bitmap lives inside record 6, so the record's LBA is where ReadResidentData reads
  // it; 0 when the record cannot be placed.
  file.dataLba = opt.value_or(0);
  std::vector<ReadSegment> segs;
  if (file.flags & kFlagResident) {
    std::vector<u8> data;
    // Only the exact byte count is passed on; a shorter read fails the whole stream.
    if (ReadResidentData(dev, file.dataLba, static_cast<u32>(bytes), data) != bytes) return false;
    return sink(std::span<const u8>(data.data(), data.size()));
  }
  if (!RunsToFrags(volume, file.extents.View(), segs)) return false;
  // A bitmap whose extents end early gives what they hold.
  const DataReadStatus status = ReadSegmentData(dev, segs, bytes, nullptr, sink);
  return status == DataReadStatus::kOk || status == DataReadStatus::kShort;
}

void ComputeFreeSpace(DevHandle& dev, PartInfo& volume) {
  // Reset first, so any failure below leaves 0 free sectors.
  volume.FreeSectors = 0;
  const u64 clusters = NtfsVolumeClusters(volume);
  const u32 clusterSectors = NtfsClusterSectors(volume);
  u64 used = 0;
  u64 bit = 0;
  const bool ok = StreamClusterBitmap(dev, volume, [&](std::span<const u8> bytes) {
    used += CountSetBits(bytes, bit, clusters);
    // Each byte holds 8 cluster bits, so bit moves to the first cluster of the next chunk.
    bit += 8 * bytes.size();
    return true;
  });
  if (!ok) return;
  const u64 usedSectors = used * clusterSectors;
  // Used clusters become sectors and are taken from the volume's sector count, floored at 0: 1000
  // sectors with 300 used clusters of 8 sectors give 0, not a wrapped value.
  volume.FreeSectors = volume.SectorCount > usedSectors ? volume.SectorCount - usedSectors : 0;
}

// Joins the extension records named by resident attribute lists (step 1),
// then gives bases with a non-resident list the size of their first
// extension record and releases every extension record (step 2).
void ResolveAttributeListsWith(PartInfo& volume, const OwnDataMap& own) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  const u32 end = table.nextId;
  for (u32 id = kFirstUserId; id < end; ++id) {
    FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    // Only records whose attribute list is resident are joined here; those with kFlagAttrListRuns
    // set wait for the second step.
    if (!rec || !(rec->flags & kFlagAttrList) || (rec->flags & kFlagAttrListRuns)) continue;
    const auto ownIt = own.find(id);
    const OwnData* self = ownIt == own.end() ? nullptr : &ownIt->second;
    // Records held back during the scan have a fresh table id, so their MFT number comes from own;
    // otherwise the id is the MFT number. A list entry naming this number means the record itself.
    const u32 selfNumber = self ? self->mftNumber : id;

    // The unnamed $DATA entries of the list, in order.
    std::vector<u32> segments;
    // While kFlagAttrList is set, extents holds the raw attribute list; entries are walked by
    // their own length, stopping at a zero or end type, a length below the minimum, or an entry
    // running past the list.
    const ByteView list = rec->extents.View();
    for (std::size_t pos = 0; list.Has(pos, kAleMinBytes);) {
      const u32 type = list.U32(pos + kAleType);
      const std::size_t length = list.U16(pos + kAleLength);
      if (type == 0 || type == kTypeEnd || length < kAleMinBytes || !list.Has(pos, length)) break;
      // Only unnamed $DATA entries count; each segment field is the MFT number of the record
      // holding that piece, and repeats stay until the seen set below.
      if (type == kTypeData && list.U8(pos + kAleNameLength) == 0) segments.push_back(list.U32(pos + kAleSegment));
      pos += length;
    }

    // Drops the list and, when the record's own $DATA is non-resident, puts its run list in the
    // list's place; otherwise the record is left with no extents.
    auto keepOwnData = [&] {
      rec->extents = ExtentBlock{};
      rec->dataInfo = 0;
      rec->flags = static_cast<u16>(rec->flags & ~kFlagAttrList);
      if (self && self->data.present && !self->data.resident) {
        rec->extents = ExtentBlock::FromBytes(self->data.runList);
        rec->dataInfo = rec->extents.size();
      }
    };
    // With no $DATA entry in the list, or the record's own $DATA resident, all data is in the base
    // record itself.
    if (segments.empty() || (self && self->data.resident)) {
      keepOwnData();  // the list holds no $DATA elsewhere
      continue;
    }

    std::vector<FileFrag> frags;
    std::unordered_set<u32> seen;
    // The file size comes from the first piece, in list order, that gives one: the record's own
    // $DATA only when it starts at VCN 0, an extension only when its size is not 0.
    bool sized = false;
    for (const u32 segment : segments) {
      if (!seen.insert(segment).second) continue;
      std::vector<ReadSegment> segs;
      if (segment == selfNumber) {
        // The list names the record itself: its own $DATA is this piece.
        if (!self || !self->data.present || self->data.resident) continue;
        if (!RunsToFrags(volume, ByteView(self->data.runList.data(), self->data.runList.size()), segs)) continue;
        if (!sized && self->data.firstVcn == 0) {
          rec->size = self->data.size;
          sized = true;
        }
      } else {
        // A record flagged hidden here is an extension record, and its parentId holds its base's
        // MFT number.
        FoundFileInfo* ext = GetFileRecordRaw(table, segment, true);
        // Only an extension record of this very file lends its runs.
        if (!ext || ext == rec || !(ext->flags & kFlagHidden) || ext->parentId != selfNumber) continue;
        if (!RunsToFrags(volume, ext->extents.View(), segs)) continue;
        if (!sized && ext->size != 0) {
          rec->size = ext->size;
          sized = true;
        }
        // Released only once its runs are placed; an extension whose runs fail stays until the
        // second step.
        ReleaseFileRecord(*ext);
      }
      for (const ReadSegment& s : segs) frags.push_back({s.startLba, s.sectorCount});
    }
    // A base whose list names only unusable pieces is released itself rather than kept with no
    // data.
    if (frags.empty()) {
      LogF("NTFS: record %u dropped: its attribute list names no usable extension record", id);
      ReleaseFileRecord(*rec);
      continue;
    }
    rec->dataLba = frags.front().startLba;
    rec->extents = ExtentBlock::FromFrags(frags);
    rec->dataInfo = rec->extents.size();
    // The record now carries a FileFrag list starting at its first fragment; kFlagResident is
    // cleared because the data is no longer inside the record.
    rec->flags = static_cast<u16>((rec->flags | kFlagFragList) & ~(kFlagResident | kFlagAttrList));
  }

  // The second step starts at id 1 and releases every extension record still present, used or not.
  // An extension with a size fills in a non-resident-list base that has none yet, so the first
  // such extension by id wins; kFlagAttrListRuns stays set for the reader.
  for (u32 id = 1; id < end; ++id) {
    FoundFileInfo* ext = GetFileRecordRaw(table, id, true);
    if (!ext || !(ext->flags & kFlagHidden)) continue;
    if (ext->size != 0) {
      FoundFileInfo* base = GetFileRecordRaw(table, ext->parentId, false);
      if (base && base != ext && (base->flags & kFlagAttrList) && (base->flags & kFlagAttrListRuns) &&
          base->size == 0) {
        std::vector<ReadSegment> segs;
        base->size = ext->size;
        if (RunsToFrags(volume, ext->extents.View(), segs)) base->dataLba = segs.front().startLba;
        base->flags = static_cast<u16>(base->flags & ~kFlagAttrList);
      }
    }
    ReleaseFileRecord(*ext);
  }
}

using LinkNameMap = std::unordered_map<u32, std::vector<NtfsName>>;

// A file of several names (hard links) is listed once under each: the
// record keeps the name the name-space rule chose, every other name gets a
// record of its own (a fresh id) with the same data.
void AddHardLinks(PartInfo& volume, DevHandle& dev, const LinkNameMap& links) {
  // The table exists here: ScanMftRecordsWith calls EnsureFileTable before this runs.
  FoundFileTable& table = *volume.FileTable;
  u32 added = 0;
  for (const auto& [number, names] : links) {
    const FoundFileInfo* base = GetFileRecordRaw(table, number, false);
    // Folders get no extra records for further names.
    if (!base || base->IsFolder()) continue;
    // Seeded with the base's own parent and name, so only names the record does not already carry
    // are added, each once.
    std::vector<std::pair<u32, std::u16string>> seen{{base->parentId, std::u16string(base->name.view())}};
    std::vector<FileFrag> frags;
    bool resolved = false;
    for (const NtfsName& link : names) {
      const std::pair<u32, std::u16string> key{link.parent, link.name};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      base = GetFileRecordRaw(table, number, false);
      FoundFileInfo copy;
      if (!base || !CopyFileRecord(copy, *base)) break;
      if (copy.flags & kFlagAttrListRuns) {
        // The copy's id is not the MFT record's: resolve the list now.
        u64 lba = copy.dataLba;
        u64 size = copy.size;
        // Resolution runs once per file when it succeeds, and its fragments serve every further
        // name; while it fails, each name is skipped and the next one tries again.
        if (!resolved) resolved = ResolveNonResidentList(volume, dev, *base, frags, lba, size);
        if (!resolved) continue;
        copy.extents = ExtentBlock::FromFrags(frags);
        copy.dataInfo = copy.extents.size();
        copy.dataLba = frags.front().startLba;
        copy.size = size;
        copy.flags =
            static_cast<u16>((copy.flags | kFlagFragList) & ~(kFlagAttrListRuns | kFlagAttrList | kFlagResident));
      }
      copy.id = 0;
      copy.parentId = link.parent;
      copy.name = RecordName(link.name);
      // Only names AddFileRecord accepts, with a nonzero id, are counted.
      if (AddFileRecord(volume, std::move(copy), false) != 0) ++added;
    }
  }
  if (added != 0) LogF("NTFS: %u more names of files with hard links listed", added);
}

bool ScanMftRecordsWith(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, const MftRunList& runs,
                        OwnDataMap& own, NtfsWalkState& walk) {
  EnsureFileTable(volume);
  volume.MftRunTable = std::make_shared<const MftRunList>(runs);
  LinkNameMap links;
  LinkNameMap extensionNames;
  const u32 recordBytes = NtfsRecordBytes(volume);
  const u32 recordSectors = recordBytes / kSectorBytes;
  // One buffer of kPieceSectors sectors is reused for every read.
  std::vector<u8> piece(static_cast<std::size_t>(kPieceSectors) * kSectorBytes);
  u64 tornRecords = 0;
  std::vector<std::pair<FoundFileInfo, NtfsRecordInfo>> waiting;
  u64 parsed = 0;
  u64 refusedNumber = 0;
  for (const MftRun& run : runs) {
    if (run.startLba >= kUnknownSize) continue;  // a sparse piece of the MFT holds no records
    // Only whole records are read; trailing sectors of an extent too few for a record are skipped.
    for (u64 done = 0; done + recordSectors <= run.sectorCount;) {
      if (StopRequested(state)) return false;
      const u32 sectors = static_cast<u32>(std::min<u64>(kPieceSectors, run.sectorCount - done));
      const u64 lba = run.startLba + done;
      ReadDevSector(dev, std::span<u8>(piece.data(), static_cast<std::size_t>(sectors) * kSectorBytes), lba, sectors);
      for (u32 at = 0; at + recordSectors <= sectors; at += recordSectors) {
        // E.g. firstRecord 100, done 8192, at 4 and 2-sector records give record 100 + 8196 / 2 =
        // 4198.
        const u64 number = run.firstRecord + (done + at) / recordSectors;
        std::span<u8> bytes(piece.data() + static_cast<std::size_t>(at) * kSectorBytes, recordBytes);
        // The signature is checked before fix-up, so slots that hold no FILE record are passed
        // over at once.
        if (!ByteView(bytes.data(), 4).Equals(0, "FILE")) continue;
        // A torn record keeps the attributes that lie in its sound sectors.
        const u32 sound = FixupRecordSectors(bytes);
        // sound is the byte count covered by sectors whose fix-up matched, compared with
        // recordBytes below; 0 means none.
        if (sound == 0) continue;
        FoundFileInfo rec;
        NtfsRecordInfo info;
        const bool accepted = ParseFileRecord(ByteView(bytes.data(), bytes.size()), rec, info, number, sound);
        // A valid but unaccepted record still yields its index clusters and names; only accepted
        // ones enter the table.
        if (!info.valid) continue;
        for (const std::vector<u8>& index : info.indexAllocRuns) {
          NoteIndexClusters(volume, ByteView(index.data(), index.size()), walk);
        }
        if (sound < recordBytes) ++tornRecords;
        // A record that names another place in the MFT than its own would
        // replace the record stored there.
        if (info.recordNumber != number) {
          // Counted only when the record would otherwise have been added.
          if (accepted) ++refusedNumber;
          continue;
        }
        // Extension records may hold nothing but more names of their base.
        if (info.IsExtension()) {
          if (!info.names.empty()) {
            auto& list = extensionNames[info.baseRecord];
            for (NtfsName& n : info.names) list.push_back(std::move(n));
          }
        } else if (accepted && (info.names.size() > 1 || info.hasAttrList)) {
          auto& list = links[info.recordNumber];
          for (const NtfsName& n : info.names) list.push_back(n);
        }
        if (!accepted) continue;
        ++parsed;
        const u64 recordLba = lba + at;
        // Resident data lies inside the record, so its LBA is the record's; non-resident data
        // starts at its first placed run. Folders and hidden records keep whatever ParseFileRecord
        // set.
        if (!rec.IsFolder() && !(rec.flags & kFlagHidden)) {
          if (rec.flags & kFlagResident) {
            rec.dataLba = recordLba;
          } else if (info.data.present && !info.data.resident) {
            std::vector<ReadSegment> segs;
            if (RunsToFrags(volume, ByteView(info.data.runList.data(), info.data.runList.size()), segs)) {
              rec.dataLba = segs.front().startLba;
            }
          }
        }
        // Records with id 0, the volume record and the lost-files folder id are cleared to id 0
        // and added after all others, taking whatever id AddFileRecord returns.
        if (rec.id == kVolumeRecord || rec.id == 0 || rec.id == kLostFolderId) {
          rec.id = 0;
          waiting.emplace_back(std::move(rec), std::move(info));
          continue;
        }
        // own is keyed by table id and takes the record's $DATA by move; info is not used after
        // this.
        if (rec.flags & kFlagAttrList) own[rec.id] = OwnData{info.recordNumber, std::move(info.data), recordLba};
        AddFileRecord(volume, std::move(rec), false);
      }
      done += sectors;
    }
  }
  for (auto& [rec, info] : waiting) {
    const bool hasList = (rec.flags & kFlagAttrList) != 0;
    const u32 id = AddFileRecord(volume, std::move(rec), false);
    // For a held-back record own is keyed by its new id, and recordLba is left 0.
    if (id != 0 && hasList) own[id] = OwnData{info.recordNumber, std::move(info.data), 0};
  }
  if (tornRecords != 0) {
    LogF("NTFS: %llu torn records read as far as their sound sectors go", static_cast<unsigned long long>(tornRecords));
  }
  if (refusedNumber != 0)
    LogF("NTFS: %llu records skipped: their number differs from their place",
         static_cast<unsigned long long>(refusedNumber));
  LogF("NTFS: %llu file records parsed", static_cast<unsigned long long>(parsed));
  // Lists are joined before hard links are added, so copies take the joined extents.
  ResolveAttributeListsWith(volume, own);
  // Names kept in extension records count only for a base that has an
  // attribute list (a stale extension record may name a reused base).
  for (auto& [number, names] : extensionNames) {
    auto it = links.find(number);
    if (it == links.end()) continue;
    for (NtfsName& n : names) it->second.push_back(std::move(n));
  }
  AddHardLinks(volume, dev, links);
  return true;
}

void SetVolumeSummary(PartInfo& volume) {
  volume.EarliestCreateTime = 0;
  volume.LatestLiveTime = 0;
  volume.SummaryStartLba = volume.StartLba;
  volume.SummaryEndLba = 0;
  if (!volume.FileTable) return;
  const FoundFileTable& table = *volume.FileTable;
  for (u32 id = kFirstUserId; id < table.nextId; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    // Only in-use files count; a zero create time is ignored for the earliest time, and unplaced
    // data LBAs for the end LBA.
    if (!rec || !(rec->flags & kFlagInUse) || rec->IsFolder()) continue;
    if (rec->createTime != 0 && (volume.EarliestCreateTime == 0 || rec->createTime < volume.EarliestCreateTime)) {
      volume.EarliestCreateTime = rec->createTime;
    }
    volume.LatestLiveTime = std::max({volume.LatestLiveTime, rec->createTime, rec->modifyTime});
    if (rec->dataLba < kUnknownSize) volume.SummaryEndLba = std::max(volume.SummaryEndLba, rec->dataLba);
  }
}

}  // namespace

std::optional<u64> MftRecordLba(const MftRunList& runs, u64 record, u32 recordSectors) {
  // A zero record size would divide by zero below.
  if (recordSectors == 0) return std::nullopt;
  for (const MftRun& run : runs) {
    const u64 held = run.sectorCount / recordSectors;
    // E.g. an extent with firstRecord 50 and 100 sectors holds records 50 to 99 at 2 sectors each;
    // record 60 lies 20 sectors into it.
    if (record >= run.firstRecord && record - run.firstRecord < held) {
      if (run.startLba >= kUnknownSize) return std::nullopt;
      return run.startLba + u64{recordSectors} * (record - run.firstRecord);
    }
  }
  return std::nullopt;
}

bool LocateMft(DevHandle& dev, const PartInfo& volume, MftRunList& runs) {
  runs.clear();
  // The MFT cluster is tried first; the mirror only when that gives no extents.
  for (const std::size_t field : {ntfsboot::kMftCluster, ntfsboot::kMirrorCluster}) {
    const auto lba = ClusterLba(volume, field);
    if (lba && MftRunsFromRecord(dev, volume, *lba, runs)) return true;
  }
  return false;
}

bool ReadMftRecord(DevHandle& dev, const MftRunList& runs, u64 record, MftRecordBuffer& out, u32 recordBytes) {
  // The size must be whole sectors, at least kRecordBytes and no larger than the buffer.
  if (recordBytes < kRecordBytes || recordBytes > out.size() || recordBytes % kSectorBytes != 0) return false;
  const u32 sectors = recordBytes / kSectorBytes;
  const auto lba = MftRecordLba(runs, record, sectors);
  if (!lba) return false;
  const std::span<u8> bytes(out.data(), recordBytes);
  return ReadDevSector(dev, bytes, *lba, sectors) && ApplyRecordFixup(bytes);
}

bool ScanMftRecords(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, const MftRunList& runs,
                    NtfsWalkState& walk) {
  OwnDataMap own;
  return ScanMftRecordsWith(state, dev, volume, runs, own, walk);
}

// With no own data, every list entry naming the record itself is skipped, so a record with no
// other piece is dropped.
void ResolveAttributeLists(PartInfo& volume) { ResolveAttributeListsWith(volume, {}); }

bool ReadNtfsVolumeLabel(DevHandle& dev, PartInfo& volume) {
  MftRunList runs;
  if (!LocateMft(dev, volume, runs)) return false;
  const u32 recordBytes = NtfsRecordBytes(volume);
  MftRecordBuffer record{};
  if (!ReadMftRecord(dev, runs, kVolumeRecord, record, recordBytes)) return false;
  const ByteView value = FindResidentValue(ByteView(record.data(), recordBytes), kTypeVolumeName);
  if (value.empty()) return false;
  // The name is UTF-16LE: byte count halved, an odd last byte dropped, at most 128 characters.
  volume.VolumeLabel = Utf16FromLe(value, std::min<std::size_t>(value.size() / 2, kMaxLabelChars));
  return true;
}

bool MakeNtfsPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out) {
  MakeBasicNtfsPartInfo(base, dev, boot, start, limit, out);
  out.VolumeLabel.clear();
  // Its result is ignored; only whether a label was set matters below.
  ReadNtfsVolumeLabel(dev, out);
  if (out.VolumeLabel.empty()) out.VolumeLabel = GetLangText("LocalDisk");
  out.DisplayName = VolumeDisplayName(out.VolumeLabel, u"*", out.FsName);
  ComputeFreeSpace(dev, out);
  return true;
}

bool ReadNtfsClusterBitmap(const PartInfo& volume, std::vector<u8>& bitmap) {
  bitmap.clear();
  DevHandle dev;
  // Opens a device handle of its own for the volume.
  if (!OpenPartDev(volume, dev)) return false;
  const bool ok = StreamClusterBitmap(dev, volume, [&](std::span<const u8> bytes) {
    bitmap.insert(bitmap.end(), bytes.begin(), bytes.end());
    return true;
  });
  // Bytes from a stream that failed part-way are discarded.
  if (!ok) bitmap.clear();
  return ok;
}

bool ReadNtfsClusterBitmap(std::vector<u8>& bitmap) { return ReadNtfsClusterBitmap(CurrDevice(), bitmap); }

bool ParseNtfsVolume(const ScanStateCell& state, PartInfo& volume, NtfsWalkState& walk) {
  if (!IsSoftCfgOn("ParseFileSys")) return false;
  return ListNtfsVolume(state, volume, walk);
}

bool ListNtfsVolume(const ScanStateCell& state, PartInfo& volume) {
  NtfsWalkState walk;
  return ListNtfsVolume(state, volume, walk);
}

bool ListNtfsVolume(const ScanStateCell& state, PartInfo& volume, NtfsWalkState& walk) {
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return false;
  MftRunList runs;
  if (!LocateMft(dev, volume, runs)) {
    LogF("NTFS: no MFT found for the volume at %llu", static_cast<unsigned long long>(volume.StartLba));
    return false;
  }
  // A stop request during the scan, or right after it, fails the listing.
  if (!ScanMftRecords(state, dev, volume, runs, walk) || StopRequested(state)) return false;
  // A table with no live record counts as nothing listed.
  if (!volume.FileTable || CountLiveRecords(*volume.FileTable) == 0) return false;

  volume.MftRunTable = std::make_shared<const MftRunList>(runs);
  AddFragsToKnown(runs, walk);
  // The mirror's extents, from record 1.
  MftRunList mirror;
  const auto mftLba = ClusterLba(volume, ntfsboot::kMftCluster);
  const auto mirrorLba = ClusterLba(volume, ntfsboot::kMirrorCluster);
  const u32 recordSectors = NtfsRecordSectors(volume);
  // Record 1 is read one record past record 0 at the MFT cluster, then at the mirror cluster; the
  // first that decodes gives the mirror's extents.
  if ((mftLba && MftRunsFromRecord(dev, volume, *mftLba + recordSectors, mirror)) ||
      (mirrorLba && MftRunsFromRecord(dev, volume, *mirrorLba + recordSectors, mirror))) {
    AddFragsToKnown(mirror, walk);
  }

  CreateRootRecords(volume);
  // The summary is taken before AddIndxItems, so records added from index entries are not in it.
  SetVolumeSummary(volume);
  AddIndxItems(volume, walk);
  LinkFileTree(volume, true);
  LogLine(ToUtf8(GetLangText("RebuildDir")) + " " + ToUtf8(GetLangText("WaitScanData")));
  return true;
}

}  // namespace solvane
