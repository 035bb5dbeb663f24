// NTFS FILE records: the update-sequence fix-up, the single-sector test the
// deep scan uses, and the decoding of one 1024-byte record and its
// attributes into a found-file record.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// Flags of found-file records that only NTFS sets: the clusters of the file
// hold its data compressed or encrypted by the file system, so copying them
// out would give garbage. The file is listed; readers refuse its content.
inline constexpr u16 kFlagNtfsCompressed = 0x2000;
inline constexpr u16 kFlagNtfsEncrypted = 0x4000;
inline constexpr u16 kFlagNtfsTransformed = kFlagNtfsCompressed | kFlagNtfsEncrypted;

// Puts the saved sector-end words back into a record of record.size() bytes
// (1024, 2048 or 4096: one word for each 512 bytes): with the update-sequence
// array at 48 (or at 42 in older headers), bytes 50-51 go to 510-511, 52-53 to
// 1022-1023, and so on. False, leaving the record as it was, when the header
// names another array or another number of sectors, or a sector end does not
// hold the update sequence number: the record was torn or is not a record.
bool ApplyRecordFixup(std::span<u8> record);

// The same for a record that may be torn (a write that reached only some of
// its sectors): every sector whose end holds the update sequence number is
// restored; the result is the number of bytes from the start that lie in
// sound sectors (0 when the header names no usable array, or the first sector
// is torn).
u32 FixupRecordSectors(std::span<u8> record);

// The record size a record's header gives (its allocated size), when it is
// 1024, 2048 or 4096; else 1024.
u32 HeaderRecordBytes(ByteView record);

// The record number a header holds; nothing for older headers, which keep
// none (the record's place in the MFT gives it).
std::optional<u32> HeaderRecordNumber(ByteView record);

// Why a FILE record was refused, for the log and the tests; the first check
// that failed.
enum class FileRecordFault : u8 {
  kNone,
  kTooShort,         // fewer bytes than the smallest record
  kNoSignature,      // no "FILE" at 0
  kBadFirstAttr,     // first-attribute offset not 1..511
  kBadRecordNumber,  // the header's record number is 2,000,000 or more
  kBadStandardInfo,  // $STANDARD_INFORMATION's value lies too far in (the scan's summary)
  kNoStandardInfo,   // no $STANDARD_INFORMATION: an extension record (the scan's summary)
  kNoName,           // no usable $FILE_NAME (the scan's summary)
};
const char* FileRecordFaultText(FileRecordFault fault);

// The deep scan's test of one sector: does it begin a FILE record (signature,
// first-attribute offset 1..511, record number below 2,000,000)?
bool IsFileRecordSector(ByteView sector, FileRecordFault* why = nullptr);

// The unnamed $DATA attribute of a record, as found.
struct NtfsDataAttr {
  bool present = false;
  bool resident = false;
  u64 size = 0;             // value length (resident) or real size
  u64 firstVcn = 0;         // non-resident: the first cluster of the file it maps
  u16 attrFlags = 0;        // compressed / encrypted / sparse
  u32 valueOffset = 0;      // resident: where the value lies in the record
  std::vector<u8> runList;  // non-resident
};

// One $FILE_NAME of a record (DOS names left out).
struct NtfsName {
  u32 parent = 0;
  u8 nameSpace = 0;
  std::u16string name;
};

// Everything the listing takes from one record.
struct NtfsRecordInfo {
  u32 recordNumber = 0;
  u16 headerFlags = 0;
  u32 baseRecord = 0;  // non-zero in extension records
  bool hasName = false;
  u8 nameSpace = 0;
  u32 parentRecord = 0;
  std::u16string name;
  std::vector<NtfsName> names;  // every name but DOS ones: a file's hard links
  bool hasTimes = false;
  u64 createFileTime = 0;
  u64 modifyFileTime = 0;
  u32 fileAttributes = 0;  // of $STANDARD_INFORMATION (0 when too short)
  NtfsDataAttr data;
  bool hasAttrList = false;
  bool attrListResident = false;
  std::vector<u8> attrList;                     // resident: the whole list; non-resident: its run list
  std::vector<std::vector<u8>> indexAllocRuns;  // run lists of $INDEX_ALLOCATION
  bool cut = false;                             // the attribute walk ended at damage
  bool torn = false;                            // sectors past soundBytes were not trusted
  bool valid = false;                           // a FILE record was decoded

  bool IsExtension() const { return baseRecord != 0; }
  bool IsDirectory() const { return (headerFlags & 0x0002) != 0; }
};

// Decodes a fixed-up record (the view holds the whole record: 1024 bytes or
// more). False when it is not a FILE record, its number is 2,000,000 or more
// or its first-attribute offset is not 1..511. A damaged attribute ends the
// walk; what came before is kept. Only the first soundBytes bytes are
// trusted (a torn record): the walk ends at the first attribute that reaches
// past them. The record number is the header's, or position when the header
// has none (or 0 when the position is not known either).
inline constexpr u64 kNoRecordPosition = ~u64{0};
bool DecodeFileRecord(ByteView record, NtfsRecordInfo& info, u64 position = kNoRecordPosition,
                      std::size_t soundBytes = SIZE_MAX, FileRecordFault* why = nullptr);

// One record to a found-file record (not stored): id, parent, name, times,
// in-use and folder flags, $DATA (resident flag and size, or run list in
// extents), attribute list (flags 0x400 / 0x1000), extension records (0x800,
// parent = base record). Records 0 and 4 named "$..." get id 3, which the
// caller re-numbers.
// False when the record is unusable: not a FILE record, or neither named nor
// an extension record carrying $DATA.
bool ParseFileRecord(ByteView record, FoundFileInfo& out);
// As above, also giving the decoded record; position is the record's place
// in the MFT when known.
bool ParseFileRecord(ByteView record, FoundFileInfo& out, NtfsRecordInfo& info, u64 position,
                     std::size_t soundBytes = SIZE_MAX);

// The found-file record of a decoded record.
bool RecordInfoToFile(const NtfsRecordInfo& info, FoundFileInfo& out);

// The value of the first resident attribute of type in a fixed-up record,
// bounded by the attribute and the record; empty when there is none.
ByteView FindResidentValue(ByteView record, u32 type);

}  // namespace solvane
