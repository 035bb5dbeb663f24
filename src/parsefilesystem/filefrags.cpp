/*
 * Turns a found file's record into a list of sector extents for its volume kind, then streams the
 * file's bytes through those extents to a caller's sink. GetFileFrags picks where the extents come
 * from by the record's flags and the file-system kind. GetFileFragsById first folds a non-resident
 * NTFS attribute list into the record, so later calls take the FragList path. ReadFileData handles
 * folders, transformed data, empty files and resident NTFS data itself. Other extents go to
 * ReadSegmentData under kZerosAndGoOn, or to ReadSegmentsWithPolicy under kStop and kSalvage; both
 * paths keep the report's delivered count.
 */
#include "parsefilesystem/filefrags.h"

#include <algorithm>

#include "parsefilesystem/parsefat/exfatfrags.h"
#include "parsefilesystem/parsefat/fatfrags.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "platform/source.h"

namespace solvane {

namespace {

// Pieces a failed chunk is read again in, before single sectors.
constexpr u32 kSalvagePieceSectors = 64;

bool FragListSegments(const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  // The stored list is used only when its byte length is a whole number of FileFrag records; a
  // partial or empty list yields no segments rather than a guess.
  if (!file.extents || file.dataInfo == 0 || file.dataInfo % kFileFragBytes != 0) return false;
  for (const FileFrag& f : file.extents.Frags()) out.push_back({0, 0, f.startLba, f.sectorCount});
  return !out.empty();
}

bool IsResidentData(const PartInfo& volume, const FoundFileInfo& file) {
  return volume.FsKind == FileSystemKind::kNtfs && (file.flags & kFlagResident) && !(file.flags & kFlagFragList);
}

// Reads a chunk under kSalvage: unreadable sectors stay zero, readable ones
// around them are kept. False when the device went away.
bool ReadChunkSalvaging(DevHandle& dev, std::span<u8> chunk, u64 lba, u32 sectors, bool& hadErrors) {
  // The whole chunk is tried first, so a healthy chunk costs a single read and is never split.
  if (ReadDevSector(dev, chunk, lba, sectors)) return true;
  if (platform::IsDeviceGoneError(GetReadState().LastReadError)) {
    // Offer the reconnect prompt; Cancel marks the handle and ends the read.
    if (ReadDevSectorRetry(dev, chunk, lba, sectors)) return true;
    // A retry that still fails without the handle being abandoned falls through to the
    // piece-by-piece salvage below.
    if (dev.abandoned) return false;
  }
  hadErrors = true;
  // For example, 200 sectors are retried as pieces of 64, 64, 64 and 8, and a failing piece is
  // then retried one sector at a time. The results of those single-sector retries are not checked.
  for (u32 at = 0; at < sectors; at += kSalvagePieceSectors) {
    const u32 n = std::min(kSalvagePieceSectors, sectors - at);
    std::span<u8> piece =
        chunk.subspan(static_cast<std::size_t>(at) * kSectorBytes, static_cast<std::size_t>(n) * kSectorBytes);
    if (ReadDevSector(dev, piece, lba + at, n)) continue;
    for (u32 s = 0; s < n; ++s) {
      const std::span<u8> sector = piece.subspan(static_cast<std::size_t>(s) * kSectorBytes, kSectorBytes);
      if (ReadDevSector(dev, sector, lba + at + s, 1)) continue;
      if (platform::IsDeviceGoneError(GetReadState().LastReadError)) {
        ReadDevSectorRetry(dev, sector, lba + at + s, 1);
        if (dev.abandoned) return false;
      }
    }
  }
  return true;
}

// The extents' first size bytes under kStop or kSalvage (see ReadFileData).
FileReadStatus ReadSegmentsWithPolicy(DevHandle& dev, const std::vector<ReadSegment>& segs, u64 size,
                                      const FileReadOptions& options, const DataSink& sink, FileReadReport& report) {
  // chunkBytes below 512 would give 0 sectors per chunk and an endless loop, so at least one
  // sector is used.
  const u32 chunkSectors = std::max<u32>(options.chunkBytes / kSectorBytes, 1);
  // The buffer never exceeds what the size needs: a 1000-byte file with 64 KiB chunks gets a
  // 2-sector buffer.
  const u64 bufferSectors = std::min<u64>(chunkSectors, (size + kSectorBytes - 1) / kSectorBytes);
  std::vector<u8> buffer(static_cast<std::size_t>(bufferSectors) * kSectorBytes);
  const bool salvage = options.onReadError == ReadErrorPolicy::kSalvage;
  // An alias, so every sink call below updates the caller's report directly.
  u64& written = report.delivered;
  bool zeros = false;
  for (const ReadSegment& seg : segs) {
    if (written >= size) break;
    // The remaining bytes, rounded up to sectors, cut off each segment's tail once the size is
    // covered.
    const u64 needed = (size - written + kSectorBytes - 1) / kSectorBytes;
    const u64 count = std::min(seg.sectorCount, needed);
    for (u64 done = 0; done < count;) {
      if (options.state && StopRequested(*options.state)) return FileReadStatus::kStopped;
      const u32 n = static_cast<u32>(std::min<u64>(chunkSectors, count - done));
      const u64 lba = seg.startLba + done;
      std::span<u8> chunk(buffer.data(), static_cast<std::size_t>(n) * kSectorBytes);
      // Sectors past the end of the source (a cut-off image) are as
      // unreadable as bad ones: the policy applies to them.
      u32 readable = n;
      // For example, with lastLba 99, lba 96 and n 8, readable becomes 4. Each chunk that runs
      // past the end counts once as a failed read in the read state.
      if (seg.startLba < kUnknownSize && dev.handle && lba + n - 1 > dev.lastLba) {
        readable = lba > dev.lastLba ? 0 : static_cast<u32>(dev.lastLba - lba + 1);
        report.pastEnd = true;
        ReadState& st = GetReadState();
        ++st.OtherReads;
        ++st.OtherFails;
      }
      std::span<u8> readPart = chunk.subspan(0, static_cast<std::size_t>(readable) * kSectorBytes);
      bool readFailed = false;
      // A start at or above kUnknownSize marks a run with no sectors behind it. lba below startLba
      // can only happen when startLba + done wrapped around; both cases are given as zeros.
      if (seg.startLba >= kUnknownSize || lba < seg.startLba) {
        std::fill(chunk.begin(), chunk.end(), u8{0});  // data that exists only as zeros (sparse runs)
      } else if (salvage) {
        // Only the part past the source's end is cleared here. The readable part is left to the
        // read itself.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(readPart.size()), chunk.end(), u8{0});
        if (readable < n) zeros = true;
        if (readable != 0 && !ReadChunkSalvaging(dev, readPart, lba, readable, zeros)) {
          return FileReadStatus::kDeviceLost;
        }
      } else if (readable != 0 && !ReadDevSectorRetry(dev, readPart, lba, readable)) {
        return dev.abandoned ? FileReadStatus::kDeviceLost : FileReadStatus::kReadError;
      } else if (readable < n) {
        // What could be read before the end is kept.
        chunk = readPart;
        readFailed = true;
      }
      // The last chunk is cut to the size: 1000 bytes over a 2-sector chunk hands 1000 of its 1024
      // bytes.
      const u64 take = std::min<u64>(chunk.size(), size - written);
      if (!sink(chunk.first(static_cast<std::size_t>(take)))) return FileReadStatus::kSinkFailed;
      written += take;
      if (readFailed && written < size) return FileReadStatus::kReadError;
      done += n;
    }
  }
  // The segments ran out before the size was reached.
  if (written < size) return FileReadStatus::kShort;
  return zeros ? FileReadStatus::kOkWithZeros : FileReadStatus::kOk;
}

}  // namespace

bool IsTransformedData(const PartInfo& volume, const FoundFileInfo& file) {
  return volume.FsKind == FileSystemKind::kNtfs && (file.flags & kFlagNtfsTransformed);
}

bool GetFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  out.clear();
  // Hidden and unnamed records never get extents, whatever their flags say.
  if (file.IsHidden() || !file.name) return false;
  // A stored FragList wins over any file-system-specific source.
  if (file.flags & kFlagFragList) return FragListSegments(file, out);
  switch (volume.FsKind) {
    case FileSystemKind::kNtfs: return NtfsFileSegments(volume, file, out);
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: return GetFatFileFrags(volume, file, out);
    case FileSystemKind::kRebuiltFat32:
      // A rebuilt FAT32 volume uses its cluster chains only when a FAT table is loaded; otherwise
      // it is treated like a carved file.
      if (volume.FatTable) return GetFatFileFrags(volume, file, out);
      [[fallthrough]];
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat:
      if (file.size == 0) return false;
      // One contiguous extent of the size rounded up to sectors: 1000 bytes gives 2 sectors at
      // dataLba.
      out.push_back({0, 0, file.dataLba, (file.size + kSectorBytes - 1) / kSectorBytes});
      return true;
    case FileSystemKind::kExfat: return GetExfatFileFrags(volume, file, out);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable: return false;
  }
  return false;
}

bool GetFileFragsById(PartInfo& volume, u32 id, std::vector<ReadSegment>& out) {
  out.clear();
  if (!volume.FileTable) return false;
  FoundFileInfo* file = GetFileRecordRaw(*volume.FileTable, id, false);
  if (!file) return false;
  // Only a list that has to be resolved from disk is worked on here. The device is opened for this
  // step alone.
  if (volume.FsKind == FileSystemKind::kNtfs && (file->flags & kFlagAttrListRuns)) {
    DevHandle dev;
    std::vector<FileFrag> frags;
    u64 lba = file->dataLba;
    u64 size = file->size;
    if (OpenPartDev(volume, dev) && ResolveNonResidentList(volume, dev, *file, frags, lba, size)) {
      file->extents = ExtentBlock::FromFrags(frags);
      file->dataInfo = file->extents.size();
      file->dataLba = lba;
      file->size = size;
      // After this the record carries its own FragList, so the next GetFileFrags call takes the
      // FragList path and the attribute list is not read again. When resolution fails the record
      // stays as it was and NtfsFileSegments handles it.
      file->flags = static_cast<u16>((file->flags | kFlagFragList) & ~(kFlagResident | kFlagAttrListRuns));
    }
  }
  return GetFileFrags(volume, *file, out);
}

const char* FileReadStatusText(FileReadStatus status) {
  switch (status) {
    case FileReadStatus::kOk: return "ok";
    case FileReadStatus::kNotAFile: return "it is a folder";
    case FileReadStatus::kTransformed: return "its data is compressed or encrypted by NTFS and cannot be restored";
    case FileReadStatus::kNoExtents: return "the location of its data is not known";
    case FileReadStatus::kCannotOpen: return "the device cannot be opened";
    case FileReadStatus::kShort: return "its data ends before its size";
    case FileReadStatus::kReadError: return "some of its sectors could not be read (zeros stand in for them)";
    case FileReadStatus::kStopped: return "stopped";
    case FileReadStatus::kSinkFailed: return "the output could not be written";
    case FileReadStatus::kOkWithZeros: return "some sectors could not be read; zeros stand in for them";
    case FileReadStatus::kDeviceLost: return "the device went away";
  }
  // A value outside the enumerators gives an empty text.
  return "";
}

FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const FileReadOptions& options, FileReadReport* report) {
  FileReadReport ignored;
  FileReadReport& done = report ? *report : ignored;
  // The report is reset before any early return, so a refused read reports nothing delivered.
  done = {};
  if (file.IsFolder()) return FileReadStatus::kNotAFile;
  if (IsTransformedData(volume, file) && !options.rawTransformed) return FileReadStatus::kTransformed;
  const u64 size = std::min(file.size, options.byteLimit);
  // An empty read returns before any device is opened.
  if (size == 0) return FileReadStatus::kOk;
  // kStop and kSalvage share one path; only kZerosAndGoOn goes through ReadSegmentData.
  const bool policy = options.onReadError != ReadErrorPolicy::kZerosAndGoOn;
  DevHandle own;
  DevHandle* dev = options.device;
  // Uses the caller's device when given; otherwise opens the volume's device lazily, only once a
  // read is certain to be needed.
  auto open = [&] {
    if (dev != nullptr) return true;
    if (!OpenPartDev(volume, own)) return false;
    dev = &own;
    return true;
  };
  if (IsResidentData(volume, file)) {
    if (!open()) return FileReadStatus::kCannotOpen;
    std::vector<u8> data;
    // Resident data is read from the record, capped at the most an NTFS record can hold.
    const u32 limit = static_cast<u32>(std::min<u64>(size, ntfs::kMaxRecordBytes));
    const u32 got = ReadResidentData(*dev, file.dataLba, limit, data);
    // Under a policy, any difference from the full file size is an error, checked before anything
    // reaches the sink.
    if (policy && got != file.size) return FileReadStatus::kReadError;
    if (got == 0) return FileReadStatus::kNoExtents;
    if (!sink(std::span<const u8>(data.data(), data.size()))) return FileReadStatus::kSinkFailed;
    done.delivered = data.size();
    // Under kZerosAndGoOn a record that yields fewer bytes still delivers them, with kShort.
    return data.size() == file.size ? FileReadStatus::kOk : FileReadStatus::kShort;
  }
  std::vector<ReadSegment> segs;
  if (!GetFileFrags(volume, file, segs)) return FileReadStatus::kNoExtents;
  if (!open()) return FileReadStatus::kCannotOpen;
  if (policy) return ReadSegmentsWithPolicy(*dev, segs, size, options, sink, done);
  // Wraps the sink so the report counts bytes on this path too; ReadSegmentData is not given the
  // report.
  const DataSink counted = [&](std::span<const u8> bytes) {
    done.delivered += bytes.size();
    return sink(bytes);
  };
  switch (ReadSegmentData(*dev, segs, size, options.state, counted)) {
    case DataReadStatus::kOk: return FileReadStatus::kOk;
    case DataReadStatus::kShort: return FileReadStatus::kShort;
    case DataReadStatus::kReadError: return FileReadStatus::kReadError;
    case DataReadStatus::kStopped: return FileReadStatus::kStopped;
    case DataReadStatus::kSinkFailed: return FileReadStatus::kSinkFailed;
  }
  // Reached only for a status outside the mapped values.
  return FileReadStatus::kReadError;
}

FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const ScanStateCell* state, bool rawTransformed) {
  // The remaining options keep their defaults: kZerosAndGoOn, no byte limit, the volume's own
  // device, and no report.
  FileReadOptions options;
  options.state = state;
  options.rawTransformed = rawTransformed;
  return ReadFileData(volume, file, sink, options);
}

FileReadStatus ReadFileDataById(PartInfo& volume, u32 id, const DataSink& sink, const FileReadOptions& options,
                                FileReadReport* report) {
  if (report) *report = {};
  FoundFileInfo* file = volume.FileTable ? GetFileRecordRaw(*volume.FileTable, id, false) : nullptr;
  if (!file) return FileReadStatus::kNoExtents;
  // These conditions mirror the early returns of ReadFileData. Folders, empty files, resident data
  // and refused transformed files skip the extent resolution, which would be wasted or would fail
  // for them.
  if (!file->IsFolder() && file->size != 0 && !IsResidentData(volume, *file) &&
      !(IsTransformedData(volume, *file) && !options.rawTransformed)) {
    std::vector<ReadSegment> segs;
    // This call completes the record before ReadFileData builds its segments from it again.
    if (!GetFileFragsById(volume, id, segs)) return FileReadStatus::kNoExtents;
  }
  return ReadFileData(volume, *file, sink, options, report);
}

}  // namespace solvane
