// Building the packed configuration archive "Recovery.dat" from the source
// folder data/: the variant configurations "<Brand>/VerCfg.txt", the skin
// images and "Lang/<language>.txt". Texts are kept in the repository as
// UTF-8 and stored as UTF-16LE with a byte-order mark and CR LF line ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane::packer {

struct PackFile {
  std::string name;  // path inside the archive, "/" separated
  std::vector<u8> bytes;
};

// UTF-8 text (LF or CR LF line ends) as the archive stores it.
std::vector<u8> ToStoredText(std::string_view utf8);

// Every file under dataDir except the top-level "Base.dat" and README files,
// sorted by name; ".txt" files converted with ToStoredText.
std::optional<std::vector<PackFile>> CollectSourceFiles(const std::string& dataDir);

// A ZIP archive of the files (deflated, fixed time stamps, so the same
// input always gives the same bytes).
std::optional<std::vector<u8>> BuildZip(const std::vector<PackFile>& files);

// The archive as stored: the ZIP bytes scrambled.
std::vector<u8> StoredArchive(std::vector<u8> zipBytes);

// C++ source defining the length and digest the reader expects.
std::string ArchiveCheckSource(u64 length, const std::string& md5);

}  // namespace solvane::packer
