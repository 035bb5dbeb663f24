/*
 * Reads the content of NTFS files from a partition device. ReadSegmentData is the common pump: it
 * streams a list of sector extents through a sink in bounded chunks. ReadResidentData pulls a
 * $DATA value out of a fixed-up MFT record. ResolveNonResidentList reads a non-resident attribute
 * list and gathers the run lists of the records it names. NtfsFileSegments and ReadNtfsFileHead
 * choose among these by the file's flags, then hand the resulting extents to ReadSegmentData.
 */
#include "parsefilesystem/parsentfs/ntfsread.h"

#include <algorithm>
#include <unordered_set>

#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

namespace solvane {

using namespace ntfs;

namespace {

// Bounds on an attribute list's size. They are checked against the sector-rounded total of its
// extents before anything is read; outside them ResolveNonResidentList gives up.
constexpr u64 kAttrListMinBytes = 33;
constexpr u64 kAttrListMaxBytes = 0x3FFFFFF;

// The unnamed $DATA entries of an attribute list, in list order.
std::vector<u32> DataSegments(ByteView list) {
  std::vector<u32> segments;
  // The walk stops at a zero type, at the end marker, at an entry shorter than the minimum, or at
  // one that runs past the list. A named $DATA entry is a stream, not content, so it is passed
  // over.
  for (std::size_t pos = 0; list.Has(pos, kAleMinBytes);) {
    const u32 type = list.U32(pos + kAleType);
    const std::size_t length = list.U16(pos + kAleLength);
    if (type == 0 || type == kTypeEnd || length < kAleMinBytes || !list.Has(pos, length)) break;
    if (type == kTypeData && list.U8(pos + kAleNameLength) == 0) segments.push_back(list.U32(pos + kAleSegment));
    pos += length;
  }
  return segments;
}

}  // namespace

DataReadStatus ReadSegmentData(DevHandle& dev, const std::vector<ReadSegment>& segs, u64 byteLimit,
                               const ScanStateCell* state, const DataSink& sink) {
  // One buffer is reused for every chunk. Chunks are whole sectors, so the sink never gets more
  // than kReadChunkBytes per call.
  std::vector<u8> buffer(kReadChunkBytes);
  constexpr u32 kChunkSectors = kReadChunkBytes / kSectorBytes;
  u64 left = byteLimit;
  bool failed = false;
  for (const ReadSegment& seg : segs) {
    for (u64 done = 0; done < seg.sectorCount && left > 0;) {
      if (state && StopRequested(*state)) return DataReadStatus::kStopped;
      // The last chunk of an extent may be shorter. With 512-byte sectors a chunk is 2048 sectors,
      // so an extent of 3000 sectors gives 2048, then 952.
      const u32 sectors = static_cast<u32>(std::min<u64>(kChunkSectors, seg.sectorCount - done));
      const u64 lba = seg.startLba + done;
      std::span<u8> chunk(buffer.data(), static_cast<std::size_t>(sectors) * kSectorBytes);
      // An extent placed at or above kUnknownSize, or whose LBA wrapped when done was added, is
      // not read from the device. Its chunk goes to the sink as zeros, so the byte count still
      // adds up.
      if (seg.startLba >= kUnknownSize || lba < seg.startLba) {
        std::fill(chunk.begin(), chunk.end(), u8{0});
      } else if (!ReadDevSector(dev, chunk, lba, sectors)) {
        failed = true;  // the buffer holds zeros where nothing arrived
      }
      // take trims the final chunk to the limit. With 1500 bytes left, the sink gets 1500 bytes of
      // the chunk and left reaches 0.
      const u64 take = std::min<u64>(left, chunk.size());
      if (!sink(chunk.first(static_cast<std::size_t>(take)))) return DataReadStatus::kSinkFailed;
      left -= take;
      done += sectors;
    }
    if (left == 0) break;
  }
  // A read error outranks a short result; kOk means exactly byteLimit bytes reached the sink.
  if (failed) return DataReadStatus::kReadError;
  return left == 0 ? DataReadStatus::kOk : DataReadStatus::kShort;
}

u32 ReadResidentData(DevHandle& dev, u64 lba, u32 limit, std::vector<u8>& out) {
  out.clear();
  MftRecordBuffer buffer{};
  // The header says how large the record is; a torn record gives what lies
  // in its sound sectors.
  if (!ReadDevSector(dev, std::span<u8>(buffer.data(), kRecordBytes), lba, kRecordSectors)) return 0;
  // Any allocated size other than 1024, 2048 or 4096 falls back to kRecordBytes, so record is
  // never shorter than what the first read filled.
  const u32 recordBytes = HeaderRecordBytes(ByteView(buffer.data(), kRecordBytes));
  const std::span<u8> record(buffer.data(), recordBytes);
  // A larger record is read again in full, in whole sectors, over the first read.
  if (recordBytes > kRecordBytes && !ReadDevSector(dev, record, lba, recordBytes / kSectorBytes)) return 0;
  const u32 sound = FixupRecordSectors(record);
  if (sound == 0) return 0;
  NtfsRecordInfo info;
  if (!DecodeFileRecord(ByteView(record.data(), record.size()), info, kNoRecordPosition, sound)) return 0;
  const NtfsDataAttr& data = info.data;
  if (!data.present || !data.resident || data.size == 0) return 0;
  if (data.valueOffset >= sound || data.size > sound - data.valueOffset) return 0;
  // When the value is longer than limit, out gets only its first limit bytes.
  const u32 n = static_cast<u32>(std::min<u64>(data.size, limit));
  out.assign(record.begin() + data.valueOffset, record.begin() + data.valueOffset + n);
  return n;
}

bool ResolveNonResidentList(const PartInfo& volume, DevHandle& dev, const FoundFileInfo& file,
                            std::vector<FileFrag>& frags, u64& dataLba, u64& size) {
  frags.clear();
  if (!volume.MftRunTable || !file.extents) return false;
  std::vector<ReadSegment> listSegs;
  // For these files, extents hold the run list of the attribute list itself, as RecordInfoToFile
  // stores it.
  if (!RunsToFrags(volume, file.extents.View(), listSegs)) return false;
  u64 listBytes = 0;
  for (const ReadSegment& s : listSegs) {
    // listBytes counts whole sectors, so it can exceed the list's real length; DataSegments ends
    // at the end marker or at zero padding.
    listBytes += s.sectorCount * kSectorBytes;
    if (listBytes > kAttrListMaxBytes) return false;
  }
  if (listBytes < kAttrListMinBytes) return false;
  std::vector<u8> list;
  list.reserve(static_cast<std::size_t>(listBytes));
  // No state cell is passed, so this read cannot be stopped; kAttrListMaxBytes is what bounds it.
  const DataReadStatus status = ReadSegmentData(dev, listSegs, listBytes, nullptr, [&](std::span<const u8> bytes) {
    list.insert(list.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (status != DataReadStatus::kOk) return false;

  const MftRunList& mft = *volume.MftRunTable;
  const u32 recordBytes = NtfsRecordBytes(volume);
  std::unordered_set<u32> seen;
  bool sized = false;
  for (const u32 segment : DataSegments(ByteView(list.data(), list.size()))) {
    if (!seen.insert(segment).second) continue;  // a list naming a record twice
    MftRecordBuffer record{};
    if (!ReadMftRecord(dev, mft, segment, record, recordBytes)) continue;
    NtfsRecordInfo info;
    // A record whose own number is not the segment that was asked for is skipped.
    if (!DecodeFileRecord(ByteView(record.data(), recordBytes), info, segment) || info.recordNumber != segment) {
      continue;
    }
    // The record must belong to this file: the base itself or one of its extensions.
    if (segment != file.id && info.baseRecord != file.id) continue;
    if (!info.data.present || info.data.resident) continue;
    std::vector<ReadSegment> segs;
    if (!RunsToFrags(volume, ByteView(info.data.runList.data(), info.data.runList.size()), segs)) continue;
    // dataLba comes from the first usable record in list order, which need not be the one mapping
    // VCN 0.
    if (frags.empty()) dataLba = segs.front().startLba;
    // Only the attribute mapping VCN 0 carries the file's real size. A size passed in that is not
    // 0 is kept.
    if (!sized && info.data.firstVcn == 0) {
      if (size == 0) size = info.data.size;
      sized = true;
    }
    for (const ReadSegment& s : segs) frags.push_back({s.startLba, s.sectorCount});
  }
  return !frags.empty();
}

bool NtfsFileSegments(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  out.clear();
  // kFlagAttrListRuns is tested before kFlagAttrList because RecordInfoToFile sets both for a
  // non-resident list.
  if (file.flags & kFlagAttrListRuns) {
    DevHandle dev;
    if (!OpenPartDev(volume, dev)) return false;
    std::vector<FileFrag> frags;
    u64 lba = 0;
    u64 size = file.size;
    if (!ResolveNonResidentList(volume, dev, file, frags, lba, size)) return false;
    for (const FileFrag& f : frags) out.push_back({0, 0, f.startLba, f.sectorCount});
    return true;
  }
  if (file.flags & kFlagResident) {
    // Resident data is read as the whole record's sectors; the value lies somewhere inside them.
    out.push_back({0, 0, file.dataLba, NtfsRecordSectors(volume)});
    return true;
  }
  if (file.flags & kFlagAttrList) return false;  // an attribute list that could not be joined
  return RunsToFrags(volume, file.extents.View(), out);
}

bool ReadNtfsFileHead(const ScanStateCell* state, const PartInfo& volume, const FoundFileInfo& file, u64 byteCount,
                      std::vector<u8>& out) {
  out.clear();
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) return false;
  const u64 want = std::min(byteCount, file.size);
  if (file.flags & kFlagResident) {
    // A resident value cannot exceed a record, and this keeps want within a u32 for the cast.
    if (file.size > kMaxRecordBytes) return false;
    return ReadResidentData(dev, file.dataLba, static_cast<u32>(want), out) == want;
  }
  std::vector<ReadSegment> segs;
  // With kFlagFragList the extents already hold placed fragments, so no run list is decoded.
  if (file.flags & kFlagFragList) {
    for (const FileFrag& f : file.extents.Frags()) segs.push_back({0, 0, f.startLba, f.sectorCount});
  } else if (!NtfsFileSegments(volume, file, segs)) {
    return false;
  }
  // Never size the buffer from the disk: it grows with what was read.
  const DataReadStatus status = ReadSegmentData(dev, segs, want, state, [&](std::span<const u8> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  // kShort (extents ending before want bytes) and a stop both count as failure here.
  return status == DataReadStatus::kOk;
}

}  // namespace solvane
