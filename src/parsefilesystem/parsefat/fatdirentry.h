// FAT directory entries: the 32-byte short entries and long-name entries, the
// tests that tell a directory sector from other data (the deep scan uses them
// too), and the parser that turns a directory's bytes into found-file records.
#pragma once

#include <span>
#include <string>

#include "base/bytes.h"
#include "catalogue/packedtime.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "storage/partinfo.h"

namespace solvane {

// The entries' fields are in fatlayout.h (fatdir).

// The checksum of an 11-byte short name that its long-name entries carry.
u8 ShortNameChecksum(ByteView name11);

// A DOS date and time as PackedTime; 0 (unknown) when the date is 0 or
// impossible (month 13); an impossible time counts as midnight.
PackedTime FatDateTime(u16 date, u16 time);

// The first cluster a short entry names (high word, low word), masked to the
// table's width.
u32 EntryFirstCluster(ByteView entry, bool fat32);

// The single-entry test: a plausible short entry (names, dates, times, sizes).
bool IsValidDirEntry(ByteView entry);
// The same without the dates and times: an entry the listing keeps.
bool IsListableDirEntry(ByteView entry);
// The volume-label test.
bool IsValidLabelEntry(ByteView entry);
// The directory-sector test over a run of entries (in practice one sector).
bool IsDirSector(ByteView bytes);
// Whether a cluster read as a folder's first cluster holds its entries: its
// first sector passes the directory-sector test, or, up to the end mark, at
// least two entries and more than three in four read as entries (short,
// long-name or label). One entry with a forbidden character or an impossible
// date does not hide a folder; a cluster overwritten by file data still fails.
bool IsDirCluster(ByteView cluster);

// Validates and assembles the live long-name run that starts at pos, up to and
// including its checks on the short entry after it. On success name holds the
// long name and count the number of long-name entries (the short entry is at
// pos + 32 * count). On failure count is the number of entries that belong to
// the rejected run (at least 1), so a caller can go on after them. A name that
// is not valid UTF-16 fails.
bool CheckLongNameRun(ByteView bytes, std::size_t pos, std::u16string& name, u32& count);

// The 8.3 name of a short entry in the FAT code page, with the lower-case
// flags applied; "!" in place of the lost first character of a deleted entry.
// Empty when the name is blank.
std::u16string ShortEntryName(ByteView entry);

// What the deep scan keeps of one directory sector.
enum class FatDirSectorKind : u32 { kRoot = 1, kFirstOfSubdir = 2, kOther = 3 };
struct FatDirSummary {
  FatDirSectorKind kind = FatDirSectorKind::kOther;
  PackedTime time = 0;     // creation time of the last short entry seen
  u32 ownCluster = 0;      // from "."
  u32 parentCluster = 0;   // from ".."
  u32 highestCluster = 0;  // of live directories and non-empty files
  u8 shortCount = 0;
  u8 longCount = 0;
  u8 dirCount = 0;
};
// Why a directory sector was refused.
enum class FatDirFault : u8 {
  kNone,
  kRepeatedCluster,  // two entries name the same cluster
  kMisplacedLabel,   // a volume label after the first entry, or in a subfolder
  kBadCluster,       // a live entry's cluster below 2 or past the table's range
  kNoShortEntry,     // no short entry at all
};
const char* FatDirFaultText(FatDirFault fault);
// Summarises a 512-byte sector of directory entries; false when the sector is
// rejected (no short entry, a misplaced label, a cluster out of range, or two
// entries naming the same cluster), why (when given) saying which.
bool SummarizeDirSector(ByteView sector, FatDirSummary& out, FatDirFault* why = nullptr);

// A FAT32 root whose first sector fails the directory-sector test may still
// hold the folder a disk checker made for lost chains (FOUND.000): when one of
// its first two entries is that folder, every entry after the first one that
// fails its check is zeroed and true is returned (the cluster is used);
// otherwise false (the root is taken as empty).
bool RepairFoundFolderRoot(std::span<u8> cluster);

// A root cluster that fails the directory-sector test and holds no FOUND
// folder: the entries up to the first implausible one are kept and the rest
// zeroed. True when at least one entry was kept (the cluster is used).
bool TrimDamagedRoot(std::span<u8> cluster);

// Turns a directory's bytes into records of volume under parentId (with
// AddFileRecord's link flag): live and deleted entries, long names, no "."
// or "..". Entries past an end mark (a first byte 0) are taken when they
// pass the full entry test. Returns the number of records added.
u32 ParseDirEntries(PartInfo& volume, ByteView bytes, u32 parentId, bool link);

}  // namespace solvane
