// TIFF structures: camera raw photos of most makers and plain TIFF images.
// A walk over the image file directories (IFDs) finds the highest byte any
// structure, strip, tile or preview reaches (the file's end) and the make,
// model and date texts; the make tells the raw formats apart.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "filetypes/readers/readresult.h"

namespace solvane {

inline constexpr u64 kTiffReadBytes = 41943040;    // the part of a file the walk reads (40 MiB)
inline constexpr u64 kTiffMinFileBytes = 2097152;  // smaller TIFF images make no found file

struct TiffWalk {
  bool header = false;  // "II" or "MM" at the start
  bool littleEndian = true;
  u64 extent = 0;           // the highest byte offset any visited structure reaches
  bool ranOut = false;      // a structure to be read lay past the bytes given
  bool dngVersion = false;  // the DNG version tag was seen
  u32 ifdCount = 0;         // directories visited
  std::string make;         // tag 271 (at most 64 bytes)
  std::string model;        // tag 272
  std::string dateTime;     // tag 306, else 36867
};

// Walks the directories of the file whose first bytes are given (the view
// starts at the file's first byte). Reads nothing past the view or past 40
// MiB; follows sub-directory and Exif links at most 8 levels deep and visits
// each directory once.
TiffWalk WalkTiff(ByteView file);

// The type a make text gives: Canon cr2 (49), NIKON nef (92), PENTAX pef
// (98), SONY sr2 (101), OLYMPUS orf (104), Panasonic or Hasselblad raw (50),
// SAMSUNG dng (52), Mamiya mef (102), anything else raw (50). Case-sensitive,
// tested in that order.
u32 CameraTypeFromMake(std::string_view make);

// The size rule: valid with the extent and the camera type; kNeedMore (the
// first 40 MiB) while a structure lies past the bytes given; invalid when
// there is no TIFF header or the extent is below 2 MiB.
SizeResult TiffSizeRule(ByteView file);

}  // namespace solvane
