// exFAT directory entries: entry sets (file, stream extension, file names),
// their parsing into found-file records, and the sector tests the deep scan
// uses to recognise exFAT directories.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "storage/exfatlayout.h"
#include "storage/fssectors.h"
#include "storage/partinfo.h"

namespace solvane {

// The type byte with the in-use bit cleared, for comparing live and deleted.
inline u8 ExfatBaseType(u8 type) { return static_cast<u8>(type & ~exfatdir::kInUse); }

// Joins the characters of one file-name entry (up to the first zero) to
// name, unless that would make the name reach kNameCapChars: false then, and
// the name is left as it was. With a length (the stream extension's name
// length; 0: none), characters past it are left-overs and are not joined.
bool AppendExfatNamePart(std::u16string& name, ByteView entry, std::size_t length = 0);

// The walk over a directory's 32-byte entries that every reader of exFAT
// directories shares, keeping count of the open entry set: a file entry
// opens a set of its secondary count, each secondary entry the reader takes
// counts against it, and the set closes with its last one. A set that is
// still open when the reader meets something that cannot belong to it (an
// end mark, another file entry, the end of the bytes) was cut short: Close
// says so.
class ExfatEntrySets {
 public:
  explicit ExfatEntrySets(ByteView bytes) : bytes_(bytes), count_(bytes.size() / exfatdir::kEntryBytes) {}

  // The next whole entry and its type byte; false past the last one. Every
  // entry given after an end mark (type 0) is PastEnd.
  bool Next(ByteView& entry, u8& type) {
    if (next_ >= count_) return false;
    index_ = next_++;
    entry = bytes_.Sub(index_ * exfatdir::kEntryBytes, exfatdir::kEntryBytes);
    type = entry.U8(0);
    if (sawEnd_) pastEnd_ = true;
    if (type == exfatdir::kEnd) sawEnd_ = true;
    return true;
  }
  // The position of the entry Next gave, counted in entries.
  std::size_t Index() const { return index_; }
  // Whether an end mark came before the entry Next gave: sets there are
  // left-overs of a folder's earlier entries.
  bool PastEnd() const { return pastEnd_; }
  // The whole set whose file entry Next gave (the entry and its secondary
  // count of entries after it); empty when the bytes end first.
  ByteView SetBytes(ByteView fileEntry) const {
    const std::size_t length = (std::size_t{fileEntry.U8(exfatdir::kSecondaryCount)} + 1) * exfatdir::kEntryBytes;
    const std::size_t at = index_ * exfatdir::kEntryBytes;
    return bytes_.Has(at, length) ? bytes_.Sub(at, length) : ByteView();
  }

  // Opens the set of a file entry; a secondary count of 0 leaves none open.
  void Open(ByteView fileEntry) {
    remaining_ = fileEntry.U8(exfatdir::kSecondaryCount);
    open_ = remaining_ != 0;
  }
  bool InSet() const { return open_; }
  // Counts one secondary entry of the open set: true when it was the set's
  // last, which closes the set.
  bool Take() {
    if (!open_) return false;
    if (--remaining_ == 0) open_ = false;
    return !open_;
  }
  // Ends the open set before its last entry (a set cut short, or a reader
  // that refuses the rest of it): true when a set was open.
  bool Close() {
    const bool wasOpen = open_;
    open_ = false;
    return wasOpen;
  }

 private:
  ByteView bytes_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t index_ = 0;
  u32 remaining_ = 0;
  bool open_ = false;
  bool sawEnd_ = false;
  bool pastEnd_ = false;
};

// The checksum of an entry set over its (1 + secondary count) entries.
u16 ExfatSetChecksum(ByteView set);

// The root-sector test: bitmap and up-case entries at 0 and 1 (or 1 and 2
// after a valid label), then the directory-sector test from entry 3.
bool IsExfatRootSector(ByteView sector);

struct ExfatSubdir;

// Turns a directory's bytes into records under parentId (AddFileRecord's link
// flag), deleted sets included; with subdirs, the subfolders with data are
// appended there for the caller to list. With link (folders handed over by
// the deep scan) the first sector must look like an exFAT directory. Returns
// the number of records added.
u32 ParseExfatEntries(PartInfo& volume, ByteView bytes, u32 parentId, bool link,
                      std::vector<ExfatSubdir>* subdirs = nullptr);

}  // namespace solvane
