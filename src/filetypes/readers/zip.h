// ZIP archives and the documents built on them (Word, Excel and PowerPoint
// 2007 documents, CorelDRAW drawings): where a carved one ends and what it
// is, the naming details of Office documents, and the member listings of ZIP
// and RAR archives shown in the preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "filetypes/readers/readresult.h"

namespace solvane {

// The walk over an archive's records, kept between calls so that a walk
// that asked for more data goes on where it stopped. Plain data: copy it
// into and out of the carving state as it is.
struct ZipWalkState {
  u64 offset = 0;       // file offset of the next record (in a member's data: where the search goes on)
  u32 headersSeen = 0;  // local headers whose names were examined (0..129)
  u32 seenFlags = 0;    // kZipSeen* bits
  u32 type = 0;         // the type so far; 0 is read as zip (61)
  u32 inData = 0;       // 1 while searching a member's data for the data descriptor after it
  u64 dataStart = 0;    // with inData: the file offset of the member's data
};
inline constexpr u32 kZipSeenRiff = 0x1;
inline constexpr u32 kZipSeenDataList = 0x2;
inline constexpr u32 kZipSeenLinks = 0x4;

// One step of the size rule over the bytes at hand (fileBytes.baseOffset() is
// the file offset of fileBytes[0]). Valid with size and type (61 zip, 37
// docx, 38 xlsx, 89 pptx, 118 cdr) at the end record; kNeedMore with the
// bytes wanted (the state then holds where to go on); kInvalid when the
// bytes are no archive. A member written as a stream (its local header has
// the data-descriptor flag and no compressed size) is passed over by finding
// the data descriptor whose compressed size equals the data's length.
SizeResult ZipSizeStep(ZipWalkState& state, ByteView fileBytes);

// Whether the whole archive lies inside file (the bytes from its first
// byte): kValid when its end record is inside, kNeedMore when the records
// run past the end, kInvalid on a record of no known kind or one that runs
// more than 256 MiB past the end. A streamed member is passed over by its
// data descriptor, as the size rule does.
// archiveBytes, when given, gets the archive's length (to the end of its end
// record) with kValid.
SizeStatus ZipArchiveComplete(ByteView file, u64* archiveBytes = nullptr);

// The text between the tags of word/document.xml (docx), xl/sharedStrings.xml
// (xlsx) or the first slides (pptx), at most 16384 characters; nothing when
// the member cannot be read. file holds the archive from its first byte; bytes
// after its end record are cut off before the members are looked up.
std::optional<std::u16string> OoxmlFirstText(u32 type, ByteView file);

struct CoreProperties {
  std::u16string creator;
  std::u16string created;  // "YYYY-MM-DD hh:mm:ss", local time
  std::u16string lastModifiedBy;
  std::u16string modified;
};

// docProps/core.xml of an Office document.
std::optional<CoreProperties> OoxmlCoreProperties(ByteView file);

// The naming details of a docx, xlsx or pptx whose whole archive is in file;
// nothing when nothing was found.
std::optional<DocDetailTexts> OoxmlDetails(u32 type, ByteView file);

// Member listings for the preview (UTF-8, at most 16384 bytes): firstLine
// (the language text of "ZipDetail") and CR LF, then one line per member:
// ratio, date, time and name.
std::string ZipMemberListing(ByteView archive, std::string_view firstLine);
std::string RarMemberListing(ByteView archive, std::string_view firstLine);

}  // namespace solvane
