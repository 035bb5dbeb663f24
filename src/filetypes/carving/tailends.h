// The ends of files whose type has no size rule but whose content still
// shows where they end. The scan first bounds such a file by the distance to
// the next hit; within that bound the format's own end makes it exact: the
// last "%%EOF" line of a PDF, the first zero byte after a text file.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace solvane {

// Reads bytes of the file from a file offset into the destination; answers
// how many arrived (fewer at a read error or the end of the data).
using FileBytesReader = std::function<std::size_t(u64 offset, std::span<u8> into)>;

// Whether type has an end that its content marks.
bool HasMarkedEnd(u32 type);

// The exact length of a file of type within its first bound bytes, or
// nothing when the mark is not found there (the bound then stays).
std::optional<u64> MarkedEnd(u32 type, u64 bound, const FileBytesReader& read);

}  // namespace solvane
