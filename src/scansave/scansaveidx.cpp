/*
 * Keeps the index of saved scans: an 8-byte magic followed by fixed-size entries, each holding a
 * scan's mode, range and device size plus UTF-16 text at fixed offsets. Reading checks the size
 * and magic, and ReadScanIndex drops entries whose data file is gone but keeps each entry's
 * position in the whole file. Adding and deleting read the entire index, change it in memory and
 * rewrite it atomically. The other functions name new save files, fill the index's text fields and
 * pick the newest save that matches a device.
 */
#include "scansave/scansaveidx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/statedir.h"
#include "base/text.h"
#include "parsediskfile/scanblock.h"

namespace solvane {

namespace {

std::string ToUtf8Path(std::u16string_view path) { return ToUtf8(path); }

// Reads are capped at the magic plus 100000 entries.
constexpr u64 kMaxIndexBytes = 8 + kScanSaveEntryBytes * u64{100000};

// A fixed UTF-16 text field of an entry: its byte offset and its size in bytes.
struct Slot {
  std::size_t offset;
  std::size_t bytes;
};
constexpr Slot kReadRate{32, 20};
constexpr Slot kScanned{52, 20};
constexpr Slot kSaveTime{72, 40};
constexpr Slot kDisplayName{112, 256};
constexpr Slot kModelName{368, 256};
constexpr Slot kVolumePath{624, 256};
constexpr Slot kDevicePath{880, 256};
constexpr Slot kSourcePath{1140, 520};
constexpr Slot kDataPath{1660, 520};

// Writes at most bytes/2 - 1 characters, so the last character stays zero from the zeroed buffer
// and ends the text. For example, the 20-byte read-rate slot takes 9 characters, and longer text
// is cut.
void PutSlot(std::vector<u8>& out, Slot slot, std::u16string_view text) {
  const std::size_t chars = std::min(text.size(), slot.bytes / 2 - 1);
  for (std::size_t i = 0; i < chars; ++i) PutU16(out, slot.offset + 2 * i, static_cast<u16>(text[i]));
}

// Stops at the first zero character or at the end of the slot, so a slot filled without a
// terminator is still bounded.
std::u16string GetSlot(ByteView bytes, Slot slot) {
  std::u16string text;
  for (std::size_t i = 0; i < slot.bytes / 2; ++i) {
    const u16 c = bytes.U16(slot.offset + 2 * i);
    if (c == 0) break;
    text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

// Uses the same limit as PutSlot, so it is true exactly when PutSlot would not cut the text.
bool Fits(Slot slot, std::u16string_view text) { return text.size() <= slot.bytes / 2 - 1; }

// An empty path counts as missing, and only regular files count as present.
bool FileExists(const std::u16string& path) {
  struct stat st {};
  return !path.empty() && ::stat(ToUtf8Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folds only ASCII letters; other characters compare exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

bool WriteIndex(const std::string& indexPath, const std::vector<ScanSaveEntry>& entries, std::string& error,
                const AtomicWriteFaults& faults = {}) {
  return WriteFileAtomically(
      indexPath,
      [&](BufferedFileWriter& w) {
        // The magic's 8 bytes come first, then each entry packed in order; the result reflects
        // whether every write succeeded.
        w.Put(std::span<const u8>(reinterpret_cast<const u8*>(kScanSaveIndexMagic), 8));
        for (const ScanSaveEntry& e : entries) w.Put(PackScanSaveEntry(e));
        return w.Ok();
      },
      error, faults);
}

// Gives the parent folder: "a/b/x.idx" gives "a/b", "/x.idx" gives "/", and a bare name gives ".".
std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::vector<u8> PackScanSaveEntry(const ScanSaveEntry& e) {
  // The buffer starts zeroed, so bytes 4 to 7, slot tails and any unused bytes are written as
  // zero.
  std::vector<u8> out(kScanSaveEntryBytes, 0);
  PutU32(out, 0, e.mode);
  PutU64(out, 8, e.rangeStart);
  PutU64(out, 16, e.rangeSectors);
  PutU64(out, 24, e.devSectors);
  PutSlot(out, kReadRate, e.readRate);
  PutSlot(out, kScanned, e.scannedPart);
  PutSlot(out, kSaveTime, e.saveTime);
  PutSlot(out, kDisplayName, e.displayName);
  PutSlot(out, kModelName, e.modelName);
  PutSlot(out, kVolumePath, e.volumePath);
  PutSlot(out, kDevicePath, e.devicePath);
  // devKind sits between the device path slot (ending at 1136) and the source path slot (starting
  // at 1140).
  PutU32(out, 1136, e.devKind);
  PutSlot(out, kSourcePath, e.sourcePath);
  PutSlot(out, kDataPath, e.dataPath);
  // videoSubMode follows the data path slot, which ends at 2180.
  PutU32(out, 2180, e.videoSubMode);
  return out;
}

// b must hold a whole entry; the offsets mirror PackScanSaveEntry.
ScanSaveEntry UnpackScanSaveEntry(ByteView b) {
  ScanSaveEntry e;
  e.mode = b.U32(0);
  e.rangeStart = b.U64(8);
  e.rangeSectors = b.U64(16);
  e.devSectors = b.U64(24);
  e.readRate = GetSlot(b, kReadRate);
  e.scannedPart = GetSlot(b, kScanned);
  e.saveTime = GetSlot(b, kSaveTime);
  e.displayName = GetSlot(b, kDisplayName);
  e.modelName = GetSlot(b, kModelName);
  e.volumePath = GetSlot(b, kVolumePath);
  e.devicePath = GetSlot(b, kDevicePath);
  e.devKind = b.U32(1136);
  e.sourcePath = GetSlot(b, kSourcePath);
  e.dataPath = GetSlot(b, kDataPath);
  e.videoSubMode = b.U32(2180);
  return e;
}

bool ScanSaveEntryFits(const ScanSaveEntry& e) {
  return Fits(kReadRate, e.readRate) && Fits(kScanned, e.scannedPart) && Fits(kSaveTime, e.saveTime) &&
         Fits(kDisplayName, e.displayName) && Fits(kModelName, e.modelName) && Fits(kVolumePath, e.volumePath) &&
         Fits(kDevicePath, e.devicePath) && Fits(kSourcePath, e.sourcePath) && Fits(kDataPath, e.dataPath);
}

// Returns an empty string when there is no state folder or the folder cannot be created. An
// existing folder is accepted, and without create the path is returned unchecked.
std::string ScanSaveFolder(bool create) {
  const std::string state = DiagStateFolder(create);
  if (state.empty()) return {};
  const std::string folder = state + "/ScanSave";
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

std::string ScanSaveIndexPath(const std::string& folder) { return folder + "/ScanSave.idx"; }

std::string NewScanSavePath(const std::string& folder, std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "Save_%04u%02u%02u_%02u%02u%02u", static_cast<unsigned>(t.tm_year + 1900),
                static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
  std::string path = folder + "/" + stamp + ".dat";
  // If the time-stamped name is taken, tries _2, _3 and so on up to _999.
  for (int n = 2; ::access(path.c_str(), F_OK) == 0 && n < 1000; ++n) {
    path = folder + "/" + stamp + "_" + std::to_string(n) + ".dat";
  }
  return path;
}

std::u16string ScanSaveTimeText(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  char text[32];
  // Fixed-width fields make these strings sort in time order, which FindSavedScanFor relies on
  // when it compares save times as text.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.tm_year + 1900),
                static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
  return std::u16string(text, text + std::strlen(text));
}

bool ReadScanIndexFile(const std::string& indexPath, std::vector<ScanSaveEntry>& entries) {
  // Cleared first and filled only after every check passes, so entries is empty whenever this
  // returns false.
  entries.clear();
  std::vector<u8> bytes;
  std::string error;
  if (!ReadWholeFile(indexPath, kMaxIndexBytes, bytes, error)) return false;
  const ByteView view(bytes.data(), bytes.size());
  // A file that is too short, has a trailing partial entry or has the wrong magic is refused as a
  // whole.
  if (bytes.size() < 8 || (bytes.size() - 8) % kScanSaveEntryBytes != 0 ||
      std::memcmp(bytes.data(), kScanSaveIndexMagic, 8) != 0) {
    return false;
  }
  for (std::size_t at = 8; at < bytes.size(); at += kScanSaveEntryBytes) {
    entries.push_back(UnpackScanSaveEntry(view.Sub(at, kScanSaveEntryBytes)));
  }
  return true;
}

std::vector<IndexedSave> ReadScanIndex(const std::string& indexPath) {
  std::vector<ScanSaveEntry> all;
  std::vector<IndexedSave> out;
  if (!ReadScanIndexFile(indexPath, all)) return out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The stored number is the entry's position in the full index, which is the number
    // DeleteIndexEntry expects.
    if (FileExists(all[i].dataPath)) out.push_back({i, std::move(all[i])});
  }
  return out;
}

bool AddIndexEntry(const std::string& indexPath, const ScanSaveEntry& entry, std::string& error,
                   const AtomicWriteFaults& faults) {
  // Refused before anything is read, so text is never silently cut in the index.
  if (!ScanSaveEntryFits(entry)) {
    error = "the saved scan's paths or names are too long for the index";
    return false;
  }
  std::vector<ScanSaveEntry> entries;
  // A missing or unreadable index is treated as empty and will be replaced by one holding only
  // this entry. Its folder is created in case it does not exist yet.
  if (!ReadScanIndexFile(indexPath, entries)) {
    entries.clear();
    const std::string folder = Folder(indexPath);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  // The data path is compared exactly, so saving the same data file again replaces its entry
  // instead of adding a second one.
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const ScanSaveEntry& e) { return e.dataPath == entry.dataPath; });
  if (same != entries.end()) {
    *same = entry;
  } else {
    entries.push_back(entry);
  }
  return WriteIndex(indexPath, entries, error, faults);
}

bool DeleteIndexEntry(const std::string& indexPath, std::size_t n, std::string& error) {
  std::vector<ScanSaveEntry> entries;
  if (!ReadScanIndexFile(indexPath, entries)) {
    error = "there is no index of saved scans";
    return false;
  }
  // n counts from zero, but the message counts from one.
  if (n >= entries.size()) {
    error = "there is no saved scan " + std::to_string(n + 1);
    return false;
  }
  const std::string data = ToUtf8Path(entries[n].dataPath);
  const std::size_t slash = data.rfind('/');
  std::string name = slash == std::string::npos ? data : data.substr(slash + 1);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The file is deleted only if its name contains SAVE_ in any case and its extension is dat in
  // any case. For example, save_x.DAT passes and notes.txt is refused.
  if (upper.find("SAVE_") == std::string::npos || ext != "dat") {
    error = "the saved scan's file " + data + " is not one of the program's own";
    return false;
  }
  // A data file that is already gone is not an error, and its entry is still removed.
  if (::unlink(data.c_str()) != 0 && errno != ENOENT) {
    error = "cannot delete " + data + ": " + std::strerror(errno);
    return false;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n));
  return WriteIndex(indexPath, entries, error);
}

const IndexedSave* FindSavedScanFor(const std::vector<IndexedSave>& saves, std::u16string_view displayName,
                                    std::u16string_view modelName, std::u16string_view devicePath, u32 mode,
                                    u32 videoSubMode) {
  const IndexedSave* best = nullptr;
  for (const IndexedSave& s : saves) {
    const ScanSaveEntry& e = s.entry;
    // Names and paths are compared without ASCII case, while the mode must match exactly.
    if (!SameNoCase(e.displayName, displayName) || !SameNoCase(e.modelName, modelName) ||
        !SameNoCase(e.devicePath, devicePath) || e.mode != mode) {
      continue;
    }
    // A videoSubMode of 0 accepts any saved sub-mode.
    if (videoSubMode != 0 && e.videoSubMode != videoSubMode) continue;
    // The newest save time wins; with equal times, the later entry in the list wins.
    if (best == nullptr || e.saveTime >= best->entry.saveTime) best = &s;
  }
  return best;
}

std::u16string ScannedPartText(std::span<const u8> chunkMap, u64 rangeStart, u64 rangeSectors) {
  u32 percent = 0;
  // An empty map reads as 100% and a zero-sector range as 0%.
  if (chunkMap.empty()) {
    percent = 100;
  } else if (rangeSectors != 0) {
    const u64 first = rangeStart / kChunkSectors;
    // The span runs from the chunk holding the range's first sector to the chunk holding its last,
    // clipped to the map. A range starting past the map leaves all at 0, giving 0%.
    const u64 last = std::min<u64>((rangeStart + rangeSectors - 1) / kChunkSectors, chunkMap.size() - 1);
    u64 done = 0;
    u64 all = 0;
    // Only bytes equal to kChunkProcessed count. For example, two processed chunks out of three
    // give 200/3 = 66%, since integer division drops the fraction.
    for (u64 c = first; c <= last; ++c, ++all) done += chunkMap[c] == kChunkProcessed ? 1 : 0;
    percent = all == 0 ? 0 : static_cast<u32>(done * 100 / all);
  }
  const std::string text = std::to_string(percent) + "%";
  return std::u16string(text.begin(), text.end());
}

std::u16string ReadRateText(u32 reads, u32 failed) {
  // No reads, or more failures than reads, shows 100%. Otherwise the result is truncated: 200
  // reads with 3 failed gives 19700/200 = 98%. The u64 product keeps reads*100 from overflowing.
  const u32 percent = reads == 0 || reads < failed ? 100 : static_cast<u32>((u64{reads} - failed) * 100 / reads);
  const std::string text = std::to_string(percent) + "%";
  return std::u16string(text.begin(), text.end());
}

}  // namespace solvane
