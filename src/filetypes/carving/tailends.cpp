/*
 * Finds where a PDF or text file really ends within a byte bound, pulling the file through a
 * caller-given reader in 1 MiB pieces. A PDF ends after its last "%%EOF" and the line end that
 * follows it, found by searching from the bound backwards. A text file ends at its first zero
 * byte, or at its first zero UTF-16 code unit when it starts with the bytes FF FE.
 */
#include "filetypes/carving/tailends.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "filetypes/typeids.h"

namespace solvane {

namespace {

using namespace ftype;

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::string_view kPdfEnd = "%%EOF";

bool IsText(u32 type) {
  return type == kMht || type == kHtml || type == kDsw || type == kSln || type == kXml || type == kRtf;
}

// The last "%%EOF" before bound, read backwards piece by piece, with the
// line end after it.
std::optional<u64> PdfEnd(u64 bound, const FileBytesReader& read) {
  std::vector<u8> piece(kPieceBytes + kPdfEnd.size() + 2);
  u64 end = bound;  // the search covers [.., end)
  while (end > 0) {
    const u64 from = end > kPieceBytes ? end - kPieceBytes : 0;
    // Two more bytes than the piece: the line end after a mark at its end.
    const u64 want = std::min<u64>(bound, end + kPdfEnd.size() + 1) - from;
    const std::size_t got = read(from, std::span<u8>(piece.data(), static_cast<std::size_t>(want)));
    // A read that cannot cover the piece up to end gives no answer.
    if (got < end - from) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(piece.data()), got);
    // The search stops four bytes past end, so a mark that begins before end and straddles into
    // the later piece is found here. Marks beginning at end or later were already searched in that
    // later piece.
    const std::size_t searchEnd = static_cast<std::size_t>(std::min<u64>(got, end - from + kPdfEnd.size() - 1));
    const std::size_t at = text.substr(0, searchEnd).rfind(kPdfEnd);
    if (at != std::string_view::npos) {
      std::size_t stop = at + kPdfEnd.size();
      // Since later pieces are searched first, the last mark in this piece is the last in the
      // file; "%%EOF\r\n" at offset 100 gives 107.
      if (stop < got && text[stop] == '\r') ++stop;
      if (stop < got && text[stop] == '\n') ++stop;
      return from + stop;
    }
    end = from;
  }
  return std::nullopt;
}

// The first zero byte (UTF-16 text: the first zero code unit).
std::optional<u64> TextEnd(u64 bound, const FileBytesReader& read) {
  std::vector<u8> piece(kPieceBytes);
  bool wide = false;
  for (u64 from = 0; from < bound;) {
    const std::size_t want = static_cast<std::size_t>(std::min<u64>(kPieceBytes, bound - from));
    const std::size_t got = read(from, std::span<u8>(piece.data(), want));
    if (got == 0) return std::nullopt;
    if (from == 0) wide = got >= 2 && piece[0] == 0xFF && piece[1] == 0xFE;
    if (wide) {
      // Only code units at even file offsets count; each full piece is 1 MiB, so every piece
      // starts aligned.
      for (std::size_t i = 0; i + 1 < got; i += 2) {
        if (piece[i] == 0 && piece[i + 1] == 0) return from + i;
      }
    } else if (const void* zero = std::memchr(piece.data(), 0, got)) {
      return from + static_cast<u64>(static_cast<const u8*>(zero) - piece.data());
    }
    if (got < want) return std::nullopt;
    from += got;
  }
  return std::nullopt;
}

}  // namespace

bool HasMarkedEnd(u32 type) { return type == kPdf || IsText(type); }

std::optional<u64> MarkedEnd(u32 type, u64 bound, const FileBytesReader& read) {
  if (bound == 0 || !read) return std::nullopt;
  if (type == kPdf) return PdfEnd(bound, read);
  if (IsText(type)) {
    const std::optional<u64> end = TextEnd(bound, read);
    // A zero at the very first byte gives no length, and the bound stays.
    if (end && *end == 0) return std::nullopt;
    return end;
  }
  return std::nullopt;
}

}  // namespace solvane
