#include "cli/listing.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/text.h"
#include "catalogue/records.h"
#include "filetypes/filetypes.h"

namespace solvane::cli {

namespace {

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
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool Passes(const ListingOptions& options, bool deleted) {
  switch (options.filter) {
    case ListFilter::kAll: return true;
    case ListFilter::kDeleted: return deleted;
    case ListFilter::kLive: return !deleted;
  }
  return true;
}

void PrintOne(std::FILE* out, u32 volumeNumber, const FoundFileInfo& rec, const std::string& path, bool deleted,
              const ListingOptions& options) {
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
  if (rec.IsFolder()) {
    std::fprintf(out, "  dir   %-7s  %s  %14s  %s/\n", deleted ? "deleted" : "live", when.c_str(), "",
                 path.c_str());
  } else {
    std::fprintf(out, "  file  %-7s  %s  %14llu  %s\n", deleted ? "deleted" : "live", when.c_str(),
                 static_cast<unsigned long long>(rec.size), path.c_str());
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

void PrintVolumeHeading(std::FILE* out, u32 volumeNumber, const PartInfo& volume) {
  std::fprintf(out, "volume %u: %s  \"%s\"  start %llu  sectors %llu  (%s)\n", volumeNumber,
               FsKindText(volume.FsKind), ToUtf8(volume.VolumeLabel).c_str(),
               static_cast<unsigned long long>(volume.StartLba), static_cast<unsigned long long>(volume.SectorCount),
               FormatSize(volume.SectorCount * kSectorBytes).c_str());
}

ListingTally PrintVolumeRecords(std::FILE* out, u32 volumeNumber, const PartInfo& volume,
                                const ListingOptions& options) {
  ListingTally tally;
  if (!volume.FileTable) return tally;
  const FoundFileTable& table = *volume.FileTable;
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  if (!root) return tally;

  struct Pending {
    u32 id;
    std::string path;
  };
  std::vector<Pending> stack;
  std::set<u32> entered;
  auto pushChildren = [&](const FoundFileInfo& folder, const std::string& path) {
    const std::span<const u32> children = ChildIds(folder);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (*it == kRootId) continue;
      const FoundFileInfo* child = GetFileRecordRaw(table, *it, false);
      if (!child) continue;
      stack.push_back({*it, path + "/" + ToUtf8(child->name.view())});
    }
  };
  entered.insert(kRootId);
  pushChildren(*root, "");
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const FoundFileInfo* rec = GetFileRecordRaw(table, item.id, false);
    if (!rec) continue;
    const bool synthetic = IsSynthetic(table, *rec);
    const bool deleted = (rec->flags & kFlagInUse) == 0;
    if (synthetic) {
      if (options.filter == ListFilter::kAll && ChildIds(*rec).size() != 0) PrintOne(out, volumeNumber, *rec, item.path, false, options);
    } else if (Passes(options, deleted)) {
      PrintOne(out, volumeNumber, *rec, item.path, deleted, options);
      if (rec->IsFolder()) {
        ++tally.folders;
      } else {
        ++tally.files;
      }
      if (deleted) ++tally.deleted;
    }
    if (rec->IsFolder() && entered.insert(item.id).second) pushChildren(*rec, item.path);
  }
  return tally;
}

}  // namespace solvane::cli
