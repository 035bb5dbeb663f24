#include "cli/listing.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/text.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "filetypes/filetypes.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "parsefilesystem/recyclebin.h"
#include "parsefilesystem/volumes.h"
#include "platform/source.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane::cli {

namespace {

bool MatchesPattern(const std::string& pattern, const std::string& path) {
  if (pattern.find('/') != std::string::npos) return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool MatchesAny(const ListingOptions& options, const std::string& path) {
  return std::any_of(options.paths.begin(), options.paths.end(),
                     [&](const std::string& p) { return MatchesPattern(p, path); });
}

bool IsSynthetic(const FoundFileTable& table, const FoundFileInfo& rec) {
  if (rec.id == kLostFolderId) return true;
  auto it = table.placeholders.find(static_cast<u32>(rec.dataLba));
  return it != table.placeholders.end() && it->second == rec.id && (rec.flags & kFlagInUse) == 0;
}

std::string TypeText(const FoundFileInfo& rec) {
  if (rec.IsFolder()) return {};
  const FileTypeInfo* type = FileTypeById(rec.typeId);
  if (!type || type->typeId == 0 || type->extension.empty()) return {};
  std::string ext = ToUtf8(type->extension);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void PrintOne(std::FILE* out, u32 volumeNumber, const FoundFileInfo& rec, const std::string& path, bool deleted,
              const ListingOptions& options) {
  // A recycled file's copy at its former place is a deleted entry too.
  const bool recycled = deleted && (rec.flags & kFlagRecycled) != 0;
  const std::string created = PackedTimeToIso(rec.createTime);
  const std::string modified = PackedTimeToIso(rec.modifyTime);
  if (options.json) {
    nlohmann::ordered_json j;
    j["volume"] = volumeNumber;
    j["id"] = rec.id;
    j["path"] = path;
    j["size"] = rec.IsFolder() ? 0 : rec.size;
    j["dir"] = rec.IsFolder();
    j["deleted"] = deleted;
    if (recycled) j["recycled"] = true;
    if (!created.empty()) j["created"] = created;
    if (!modified.empty()) j["modified"] = modified;
    const std::string type = TypeText(rec);
    if (!type.empty()) j["type"] = type;
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out, "%s\n", line.c_str());
    return;
  }
  std::string when = modified.empty() ? std::string(19, '-') : modified;
  std::replace(when.begin(), when.end(), 'T', ' ');
  const char* state = recycled ? "recycled" : deleted ? "deleted" : "live";
  if (rec.IsFolder()) {
    std::fprintf(out, "  dir   %-7s  %s  %14s  %s/\n", state, when.c_str(), "", path.c_str());
  } else {
    std::fprintf(out, "  file  %-7s  %s  %14llu  %s\n", state, when.c_str(), static_cast<unsigned long long>(rec.size),
                 path.c_str());
  }
}

}  // namespace

std::string RecordPath(const PartInfo& volume, u32 id) {
  if (!volume.FileTable) return {};
  const FoundFileTable& table = *volume.FileTable;
  std::vector<const FoundFileInfo*> chain;
  std::set<u32> seen;
  while (id != kRootId) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || !seen.insert(id).second) return {};
    chain.push_back(rec);
    id = rec->parentId;
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += '/';
    path += ToUtf8((*it)->name.view());
  }
  return path.empty() ? "/" : path;
}

void PrintVolumeHeading(std::FILE* out, u32 volumeNumber, const PartInfo& volume, const char* noun) {
  std::fprintf(out, "%s %u: %s  \"%s\"  start %llu  sectors %llu  (%s)\n", noun, volumeNumber,
               FsKindText(volume.FsKind), ToUtf8(volume.VolumeLabel).c_str(),
               static_cast<unsigned long long>(volume.StartLba), static_cast<unsigned long long>(volume.SectorCount),
               FormatSize(volume.SectorCount * kSectorBytes).c_str());
}

bool IsListableKind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kExfat:
    case FileSystemKind::kNtfs: return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  return false;
}

bool FindSourceVolumes(const std::string& source, SourceVolumes& out, int& exitCode) {
  int error = 0;
  if (!SourceRecord(source, out.disk, error)) {
    std::cerr << "solvane: " << platform::DescribeOpenError(source, error) << '\n';
    exitCode = kExitCannotOpen;
    return false;
  }
  DevHandle dev;
  if (!OpenPartDev(out.disk, dev)) {
    std::cerr << "solvane: " << platform::DescribeOpenError(source, GetReadState().LastReadError) << '\n';
    exitCode = kExitCannotOpen;
    return false;
  }
  RegisterFileSystems();
  out.volumes = ListSourcePartitions(out.disk, dev);
  CloseDev(dev);
  return true;
}

bool ChooseVolumes(const SourceVolumes& found, const std::string& source, u32 volume, bool requireOne,
                   std::vector<u32>& numbers, int& exitCode) {
  numbers.clear();
  exitCode = kExitFailed;
  const PartInfoList& volumes = found.volumes;
  if (volume != 0) {
    if (volume > volumes.size()) {
      std::cerr << "solvane: there is no volume " << volume << " (the source has " << volumes.size() << ")\n";
      return false;
    }
    if (!IsListableKind(volumes[volume - 1].FsKind)) {
      std::cerr << "solvane: volume " << volume << " holds no file system that can be listed\n";
      return false;
    }
    numbers.push_back(volume);
    return true;
  }
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (IsListableKind(volumes[i].FsKind)) numbers.push_back(static_cast<u32>(i + 1));
  }
  if (requireOne && numbers.size() != 1) {
    std::cerr << "solvane: the source has " << numbers.size()
              << " volumes that can be listed; choose one with --volume N\n";
    numbers.clear();
    return false;
  }
  if (numbers.empty()) {
    std::cerr << "solvane: no FAT, exFAT or NTFS volume found in " << source << '\n';
    return false;
  }
  return true;
}

void InstallTypeLookup() {
  if (GetRecordHooks().typeOfName) return;
  BuildFileTypeCatalogue();
  RecordHooks hooks = GetRecordHooks();
  hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
  SetRecordHooks(std::move(hooks));
}

bool PassesFilter(const ListingOptions& options, const std::string& path, bool deleted, bool aboveMatched) {
  switch (options.filter) {
    case ListFilter::kAll: break;
    case ListFilter::kDeleted:
      if (!deleted) return false;
      break;
    case ListFilter::kLive:
      if (deleted) return false;
      break;
  }
  return options.paths.empty() || aboveMatched || MatchesAny(options, path);
}

void WalkVolumeRecords(const PartInfo& volume, const ListingOptions& options,
                       const std::function<void(const WalkedRecord&)>& visit) {
  if (!volume.FileTable) return;
  const FoundFileTable& table = *volume.FileTable;
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  if (!root) return;

  struct Pending {
    u32 id;
    std::string path;
    bool aboveMatched;
  };
  std::vector<Pending> stack;
  std::set<u32> entered;
  auto pushChildren = [&](const FoundFileInfo& folder, const std::string& path, bool matched) {
    const std::span<const u32> children = ChildIds(folder);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (*it == kRootId) continue;
      const FoundFileInfo* child = GetFileRecordRaw(table, *it, false);
      if (!child) continue;
      stack.push_back({*it, path + "/" + ToUtf8(child->name.view()), matched});
    }
  };
  entered.insert(kRootId);
  pushChildren(*root, "", false);
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const FoundFileInfo* rec = GetFileRecordRaw(table, item.id, false);
    if (!rec) continue;
    const bool synthetic = IsSynthetic(table, *rec);
    const bool deleted = !synthetic && (rec->flags & kFlagInUse) == 0;
    const bool matchedHere = item.aboveMatched || (!options.paths.empty() && MatchesAny(options, item.path));
    const bool passes = synthetic ? !options.Filtered() : PassesFilter(options, item.path, deleted, item.aboveMatched);
    visit(WalkedRecord{item.id, item.path, deleted, synthetic, passes});
    if (rec->IsFolder() && entered.insert(item.id).second) pushChildren(*rec, item.path, matchedHere);
  }
}

void CheckSelectedRecords(PartInfo& volume, const ListingOptions& options) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  if (FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false)) root->SetCheckState(kCheckNone);
  u32 files = 0;
  WalkVolumeRecords(volume, options, [&](const WalkedRecord& w) {
    FoundFileInfo* rec = GetFileRecordRaw(table, w.id, false);
    if (!rec) return;
    rec->SetCheckState(w.passes ? kCheckAll : kCheckNone);
    if (rec->IsFile()) ++files;
  });
  table.fileTotal = files;  // the file count of the volume's folder name
}

ListingTally PrintVolumeRecords(std::FILE* out, u32 volumeNumber, const PartInfo& volume,
                                const ListingOptions& options) {
  ListingTally tally;
  if (!volume.FileTable) return tally;
  const FoundFileTable& table = *volume.FileTable;
  WalkVolumeRecords(volume, options, [&](const WalkedRecord& w) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, w.id, false);
    if (!rec) return;
    if (w.synthetic) {
      if (w.passes && ChildIds(*rec).size() != 0) PrintOne(out, volumeNumber, *rec, w.path, false, options);
      return;
    }
    if (!w.passes) return;
    PrintOne(out, volumeNumber, *rec, w.path, w.deleted, options);
    if (rec->IsFolder()) {
      ++tally.folders;
    } else {
      ++tally.files;
    }
    if (w.deleted) ++tally.deleted;
  });
  return tally;
}

}  // namespace solvane::cli
