// What every content reader answers to the carving size rules, the type ids
// the readers refine to, and the texts they give for a carved file's name.
//
// The readers work on the bytes at hand: a ByteView whose baseOffset() is
// the offset inside the file of its first byte (0 when the view starts at
// the file's first byte). They never read outside the view; when the bytes
// they want are not there they answer kNeedMore with the range they want,
// and the caller brings more data and asks again.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "filetypes/typeids.h"

namespace solvane {

enum class SizeStatus { kValid, kNeedMore, kInvalid };

struct SizeResult {
  SizeStatus status = SizeStatus::kInvalid;
  u32 type = 0;        // kValid: the file's type id, refined where the reader can
  u64 size = 0;        // kValid: the exact file length in bytes
  u64 needOffset = 0;  // kNeedMore: the wanted bytes [needOffset, needOffset + needLength)
  u64 needLength = 0;  //   of the file
};

inline SizeResult SizeValid(u32 type, u64 size) { return {SizeStatus::kValid, type, size, 0, 0}; }
inline SizeResult SizeNeedMore(u64 offset, u64 length) { return {SizeStatus::kNeedMore, 0, 0, offset, length}; }
inline SizeResult SizeInvalid() { return {}; }

// The kinds of camera-video pieces the readers answer (the file types they
// answer are named in filetypes/typeids.h).
namespace readertype {
inline constexpr u32 kFtypPiece = 200;
inline constexpr u32 kMoviePiece = 201;
inline constexpr u32 kMdatPiece = 202;
}  // namespace readertype

// The four texts of a document's naming details, slot by slot: a = author
// (last author first), b = a second name (empty for documents), c = the
// document's first text cleaned for a file name, d = a date-time text
// "YYYY-MM-DD hh:mm:ss" of which the name uses the date. The carving code
// trims them and packs them into its fixed-size details block.
struct DocDetailTexts {
  std::u16string a;
  std::u16string b;
  std::u16string c;
  std::u16string d;

  bool Empty() const { return a.empty() && b.empty() && c.empty() && d.empty(); }
};

// A document's first text made fit for a file name: only its first 128
// characters are looked at; the characters \ / : * ? " < > | and everything
// outside U+0020..U+007E and U+4E00..U+9FA5 become "_"; a run of spaces
// keeps its first space; at most 48 characters are kept.
std::u16string CleanTextForName(std::u16string_view text);

// "%d-%02d-%02d %02d:%02d:%02d" of Unix seconds in local time; empty when
// the platform cannot convert them.
std::u16string LocalTimeText(std::int64_t unixSeconds);

// Bytes of a text in an unknown 8-bit encoding, as UTF-8: kept when they
// already are valid UTF-8, else read as Latin-1.
std::string NarrowToUtf8(ByteView bytes);

}  // namespace solvane
