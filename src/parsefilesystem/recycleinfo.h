// The companion records that tell where a recycled file came from: the
// Windows $I file beside each $R file in $RECYCLE.BIN, and the .trashinfo
// file beside each file of a desktop trash folder (.Trash-<uid>/info). Both
// are read off the disk and hostile: a former path comes out of these
// parsers only as a list of plain names, none of them empty, ".", "..", or
// holding a separator or a control character, so that it can never lead
// outside the volume's tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/packedtime.h"

namespace solvane {

// Companions above this size are not read.
inline constexpr u32 kMaxRecycleInfoBytes = 10240;
// A former name (the last component) is at most this long, in UTF-16 units.
inline constexpr std::size_t kMaxFormerNameUnits = 260;
// No former path is deeper than this.
inline constexpr std::size_t kMaxFormerPathDepth = 128;

// $I layouts. Version 1: header, size, deletion time, then a 520-byte path
// field (260 UTF-16 units, zero-padded). Version 2: header, size, deletion
// time, a u32 count of UTF-16 units (the final zero included), the path.
namespace recycleinfo {
inline constexpr std::size_t kVersion = 0x00;       // u64: 1 or 2
inline constexpr std::size_t kFileSize = 0x08;      // u64: bytes of the recycled file (or folder)
inline constexpr std::size_t kDeletionTime = 0x10;  // u64: FILETIME
inline constexpr std::size_t kV1Path = 0x18;        // 520 bytes
inline constexpr std::size_t kV1PathBytes = 520;
inline constexpr std::size_t kV2PathUnits = 0x18;  // u32
inline constexpr std::size_t kV2Path = 0x1C;
}  // namespace recycleinfo

struct FormerPath {
  // Folder names from the volume root down, then the file's own name.
  std::vector<std::u16string> components;
  // The former path as the companion gives it (for the log): "\Work\a.txt"
  // from a $I file, "Work/a.txt" from a .trashinfo file.
  std::u16string text;
};

struct RecycleInfo {
  u32 version = 0;  // 1 or 2; 0: another header, the path found by its ":\"
  u64 size = 0;     // as the $I file gives it (0 for version 0)
  u64 deletionTime = 0;
  FormerPath path;
};

// Parses a $I file. The path is the text after the drive letter's ":\" up to
// its first zero unit (or the end of its field); none when there is no ":\",
// when the file is larger than kMaxRecycleInfoBytes, or when the path is not
// a sound list of names (see FormerPath).
std::optional<RecycleInfo> ParseRecycleInfo(ByteView bytes);

struct TrashInfo {
  FormerPath path;
  PackedTime deletionTime = 0;  // 0 when absent or not a date
};

// Parses a .trashinfo file: the group "[Trash Info]" with its key "Path"
// (percent-encoded UTF-8; a relative path is below the volume root, an
// absolute one is taken below the root as it stands) and "DeletionDate"
// (YYYY-MM-DDThh:mm:ss). None when the group or the path is missing or
// unsound.
std::optional<TrashInfo> ParseTrashInfo(ByteView bytes);

// Splits text at sep into the components of a former path; false when a
// component is ".", "..", holds a control character, '/' or '\\' (or, in a
// Windows path, ':'), or the path is empty, ends in a separator, is too deep
// or has a name too long. Empty components (doubled separators, a leading
// one) are skipped.
bool SplitFormerPath(std::u16string_view text, char16_t sep, FormerPath& out);

}  // namespace solvane
