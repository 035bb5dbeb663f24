// Compound documents (the container of the older Word, Excel, PowerPoint,
// Visio and Project files): where a carved one ends, which program wrote it,
// and the texts that go into its name.
//
// Layout: a 512-byte header, then sectors of 512 bytes (4096 in version 4
// files); sector n starts at sectorBytes * (n + 1). An allocation table
// (FAT) chains the sectors of each stream; a directory of 128-byte entries
// names the streams; streams below 4096 bytes live in 64-byte mini sectors
// inside the root entry's stream.
//
// Every function takes the file's bytes from its first byte (a view whose
// baseOffset() is 0) and reads nothing outside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "filetypes/readers/readresult.h"

namespace solvane {

inline constexpr u64 kCompoundMaxBytes = 134217728;  // no sector past 128 MiB is read

struct CompoundDirEntry {
  std::u16string name;  // the characters before the first zero
  u16 nameBytes = 0;    // the stored name length, terminator included
  u8 objectType = 0;    // 1 storage, 2 stream, 5 root
  u32 startSector = 0;
  u32 streamBytes = 0;  // low 32 bits of the stream size
  bool usable = false;  // name length 1..64, consistent, characters 5 or 32..126
};

// The loaded tables of one compound file.
class CompoundFile {
 public:
  // Reads the header, the FAT and the directory. kNeedMore when a needed
  // sector lies past the bytes given (needBytes() tells how many bytes from
  // the file start would hold it); kInvalid on any structural fault.
  SizeStatus Load(ByteView file);

  // After a load that got as far as the FAT (also when the directory then
  // asked for more): the file size, sectorBytes * (2 + the last FAT entry in
  // use).
  u64 fileBytes() const { return fileBytes_; }
  u64 needBytes() const { return needBytes_; }
  u32 sectorBytes() const { return sectorBytes_; }
  const std::vector<CompoundDirEntry>& entries() const { return entries_; }

  // The type the first recognised stream name decides (doc, xls, mpp, vsd,
  // ppt), or 0.
  u32 KindFromNames() const;

  // The first entry, in directory order, whose usable name contains part.
  const CompoundDirEntry* FindEntry(std::u16string_view part) const;

  // The bytes of a stream: at most maxBytes of it, from its FAT chain when
  // it is 4096 bytes or more, else from the mini stream. A chain that breaks
  // off early yields what it reached; nothing when not even that can be read.
  std::optional<std::vector<u8>> ReadStream(const CompoundDirEntry& entry, u32 maxBytes = 0xFFFFFFFF) const;
  std::optional<std::vector<u8>> ReadStreamByName(std::u16string_view part, u32 maxBytes = 0xFFFFFFFF) const;

 private:
  u64 SectorOffset(u32 sector) const { return static_cast<u64>(sectorBytes_) * (static_cast<u64>(sector) + 1); }
  SizeStatus LoadFatSectorList(std::vector<u32>& list);
  // Follows a FAT chain from start, appending at most maxBytes; kNeedMore
  // (with *needBytes set) at a sector past the bytes given, kInvalid when
  // the chain loops or leaves the table.
  SizeStatus ReadChain(u32 start, u64 maxBytes, std::vector<u8>& out, u64* needBytes = nullptr) const;
  bool LoadMiniTables() const;

  ByteView file_;
  u32 sectorBytes_ = 512;
  std::vector<u32> fat_;
  std::vector<CompoundDirEntry> entries_;
  u64 fileBytes_ = 0;
  u64 needBytes_ = 0;
  mutable bool miniLoaded_ = false;
  mutable std::vector<u32> miniFat_;
  mutable std::vector<u8> miniStream_;
};

// The size rule: valid with the exact size and the refined type (36 doc,
// 87 xls, 90 ppt, 91 mpp, 96 vsd) once the bytes hold the whole file;
// kNeedMore with needOffset 0 and needLength = the bytes from the file start
// wanted (when only the file's own bytes are missing, type and size are
// already set); kInvalid otherwise.
SizeResult CompoundSizeAndKind(ByteView file);

// The text of a Word document's pieces (at most 16384 characters; control
// characters become spaces). Empty when it cannot be read.
std::u16string WordFirstText(ByteView file);

// Sheet names and shared strings of an Excel workbook, read until the text
// is longer than maxChars at the end of a sheet. Empty when unreadable.
std::u16string ExcelFirstText(ByteView file, std::size_t maxChars = 48);

struct SummaryProperties {
  std::u16string author;
  std::u16string lastAuthor;
  std::u16string created;  // "YYYY-MM-DD hh:mm:ss", local time
  std::u16string lastSaved;
};

// The author, last author, creation and last-save times of a
// SummaryInformation property-set stream.
SummaryProperties ReadSummaryProperties(ByteView stream);

// The naming details of a doc (36), xls (87) or ppt (90): nothing when the
// file holds fewer than 1024 bytes or no detail was found.
std::optional<DocDetailTexts> CompoundDetails(u32 type, ByteView file);

}  // namespace solvane
