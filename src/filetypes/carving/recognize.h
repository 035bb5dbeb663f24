// Signature recognition: the ordered header tests run on every sector a
// deep scan reads. The first test that matches decides; a few tests decide
// "no type" outright (zero-filled and 7F-filled sectors, and an exFAT
// directory sector that continues the one before it).
#pragma once

#include <optional>

#include "base/bytes.h"

namespace solvane {

// What recognition remembers between sectors of one scan.
struct SignatureMemory {
  bool haveExfatDir = false;
  u64 lastExfatDirLba = 0;  // the last sector seen as an exFAT directory sector
};

// Recognises the sector at lba (512 bytes; a shorter view is read as if
// padded with zeros). type is set to the type id or structure kind (228 FAT32
// table, 231 exFAT directory) when the answer is true, else to 234.
// Dispatches on the first byte to the tests that can match it, in their
// order.
bool RecognizeSignature(ByteView sector, u32& type, u64 lba, SignatureMemory& memory);

// The same answer from every test in order, without the dispatch; the
// yardstick of the fast form.
bool RecognizeSignatureInOrder(ByteView sector, u32& type, u64 lba, SignatureMemory& memory);

// The number of tests (the final "no type" excluded) and, for the tests,
// which type each one can answer.
inline constexpr u32 kSignatureTestCount = 52;

// Whether a 512-byte sector is a tar header: "ustar" at 257, a name, and a
// checksum (the octal number at 148) equal to the sum of its bytes with the
// checksum field counted as spaces.
bool IsTarHeader(ByteView sector);
// A tar number field: octal digits (leading spaces, ending at a space or
// zero), or a big-endian binary number when its first byte has bit 7 set.
// Nothing when it is neither.
std::optional<u64> TarOctal(ByteView field);

}  // namespace solvane
