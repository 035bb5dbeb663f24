#include "parsefilesystem/filefrags.h"

#include "parsefilesystem/parsefat/exfatfrags.h"
#include "parsefilesystem/parsefat/fatfrags.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

namespace solvane {

namespace {

bool FragListSegments(const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  if (!file.extents || file.dataInfo == 0 || file.dataInfo % kFileFragBytes != 0) return false;
  for (const FileFrag& f : file.extents.Frags()) out.push_back({0, 0, f.startLba, f.sectorCount});
  return !out.empty();
}

}  // namespace

bool GetFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  out.clear();
  if (file.IsHidden() || !file.name) return false;
  if (file.flags & kFlagFragList) return FragListSegments(file, out);
  switch (volume.FsKind) {
    case FileSystemKind::kNtfs: return NtfsFileSegments(volume, file, out);
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: return GetFatFileFrags(volume, file, out);
    case FileSystemKind::kRebuiltFat32:
      if (volume.FatTable) return GetFatFileFrags(volume, file, out);
      [[fallthrough]];
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat:
      if (file.size == 0) return false;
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
  }
  return "";
}

FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const ScanStateCell* state, bool rawTransformed) {
  if (file.IsFolder()) return FileReadStatus::kNotAFile;
  if (volume.FsKind == FileSystemKind::kNtfs && (file.flags & kFlagNtfsTransformed) && !rawTransformed) {
    return FileReadStatus::kTransformed;
  }
  if (file.size == 0) return FileReadStatus::kOk;
  DevHandle dev;
  if (volume.FsKind == FileSystemKind::kNtfs && (file.flags & kFlagResident) && !(file.flags & kFlagFragList)) {
    if (!OpenPartDev(volume, dev)) return FileReadStatus::kCannotOpen;
    std::vector<u8> data;
    const u32 limit = static_cast<u32>(std::min<u64>(file.size, ntfs::kMaxRecordBytes));
    if (ReadResidentData(dev, file.dataLba, limit, data) == 0) return FileReadStatus::kNoExtents;
    if (!sink(std::span<const u8>(data.data(), data.size()))) return FileReadStatus::kSinkFailed;
    return data.size() == file.size ? FileReadStatus::kOk : FileReadStatus::kShort;
  }
  std::vector<ReadSegment> segs;
  if (!GetFileFrags(volume, file, segs)) return FileReadStatus::kNoExtents;
  if (!OpenPartDev(volume, dev)) return FileReadStatus::kCannotOpen;
  switch (ReadSegmentData(dev, segs, file.size, state, sink)) {
    case DataReadStatus::kOk: return FileReadStatus::kOk;
    case DataReadStatus::kShort: return FileReadStatus::kShort;
    case DataReadStatus::kReadError: return FileReadStatus::kReadError;
    case DataReadStatus::kStopped: return FileReadStatus::kStopped;
    case DataReadStatus::kSinkFailed: return FileReadStatus::kSinkFailed;
  }
  return FileReadStatus::kReadError;
}

}  // namespace solvane
