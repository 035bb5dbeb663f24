// Helpers of the NTFS tests: opening a volume inside an image, listing it,
// the path of a record, the bytes of a file, and what The Sleuth Kit says.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/scanstate.h"
#include "base/text.h"
#include "catalogue/records.h"
#include "catalogue/visitedids.h"
#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"

namespace solvane::ntfstest {

// The NTFS volume whose boot sector lies at start of image, listed (as part of
// the run that owns walk, when one is given).
inline bool ListImageVolume(const std::string& image, u64 start, PartInfo& volume, NtfsWalkState* walk = nullptr) {
  PartInfo disk;
  int error = 0;
  if (!SourceRecord(image, disk, error)) return false;
  DevHandle dev;
  if (!OpenPartDev(disk, dev)) return false;
  std::array<u8, 512> boot{};
  if (!ReadDevSector(dev, boot, start, 1)) return false;
  MakeNtfsPartInfo(disk, dev, ByteView(boot.data(), boot.size()), start, disk.DevSectors - start, volume);
  volume.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  return walk ? ListNtfsVolume(state, volume, *walk) : ListNtfsVolume(state, volume);
}

// "/dir/name" of a record; empty when its parent chain breaks or loops.
inline std::string PathOf(const PartInfo& volume, u32 id) {
  std::vector<std::u16string> parts;
  VisitedIds seen;
  const FoundFileTable& table = *volume.FileTable;
  while (id != kRootId) {
    if (!seen.Insert(id)) return {};
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec) return {};
    parts.emplace_back(rec->name.view());
    id = rec->parentId;
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + ToUtf8(*it);
  return path.empty() ? "/" : path;
}

struct Listed {
  u32 id = 0;
  u64 size = 0;
  bool deleted = false;
  bool folder = false;
};

// Every visible record below the root (synthetic folders included) by path.
// Two records at one path keep the first.
inline std::multimap<std::string, Listed> ListingByPath(const PartInfo& volume) {
  std::multimap<std::string, Listed> out;
  const FoundFileTable& table = *volume.FileTable;
  for (u32 id = 1; id < table.nextId; ++id) {
    if (id == kRootId) continue;
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec) continue;
    const std::string path = PathOf(volume, id);
    if (path.empty()) continue;
    out.emplace(path, Listed{id, rec->size, (rec->flags & kFlagInUse) == 0, rec->IsFolder()});
  }
  return out;
}

// The file's bytes through the reader (tests only: files are small).
inline std::string ReadAll(PartInfo& volume, u32 id, FileReadStatus* status = nullptr) {
  std::string bytes;
  std::vector<ReadSegment> segs;
  GetFileFragsById(volume, id, segs);
  const FoundFileInfo* rec = GetFileRecordRaw(*volume.FileTable, id, false);
  if (!rec) return bytes;
  const FileReadStatus s = ReadFileData(volume, *rec, [&](std::span<const u8> b) {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  });
  if (status) *status = s;
  return bytes;
}

inline std::string RunTool(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 65536> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

// One line of `fls -r -p -l`: type, deleted mark, MFT number, path, size.
struct FlsEntry {
  std::string type;  // "r/r", "d/d", "-/r", ...
  bool deleted = false;
  u64 inode = 0;
  std::string path;
  u64 size = 0;
};

inline std::vector<FlsEntry> RunFls(const std::string& image, u64 offset) {
  std::vector<FlsEntry> out;
  const std::string text = RunTool("fls -r -p -l -o " + std::to_string(offset) + " '" + image + "' 2>/dev/null");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    FlsEntry e;
    std::string head = line.substr(0, tab);
    e.type = head.substr(0, 3);
    e.deleted = head.find(" * ") != std::string::npos;
    const std::size_t colon = head.rfind(':');
    const std::size_t space = head.rfind(' ', colon);
    e.inode = std::strtoull(head.substr(space + 1, colon - space - 1).c_str(), nullptr, 10);
    // Fields after the name: times (4), size, uid, gid.
    std::vector<std::string> fields;
    std::size_t f = tab + 1;
    while (true) {
      const std::size_t t = line.find('\t', f);
      fields.push_back(line.substr(f, t == std::string::npos ? std::string::npos : t - f));
      if (t == std::string::npos) break;
      f = t + 1;
    }
    if (fields.size() < 6) continue;
    e.path = "/" + fields[0];
    e.size = std::strtoull(fields[5].c_str(), nullptr, 10);
    out.push_back(e);
  }
  return out;
}

}  // namespace solvane::ntfstest
