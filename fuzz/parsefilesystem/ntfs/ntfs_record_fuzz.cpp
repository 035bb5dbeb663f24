// FILE records: the fix-up, the attribute walk and the found-file record of
// each 1024-byte piece of the input, then the joining of extension records
// through attribute lists over all of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_volume.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PartInfo volume = fuzzntfs::Volume(8, 1u << 22);
  volume.FileTable = std::make_shared<FoundFileTable>();
  NtfsWalkState walk;
  for (std::size_t at = 0; at < size && at < 16 * 1024; at += 1024) {
    std::array<u8, 1024> record{};
    std::copy_n(data + at, std::min<std::size_t>(1024, size - at), record.begin());
    const bool fixed = ApplyRecordFixup(record);
    const ByteView view(record.data(), record.size());
    IsFileRecordSector(view);
    FindResidentValue(view, 0x60);
    FoundFileInfo rec;
    NtfsRecordInfo info;
    // Fixed or not: the parser must stand any bytes.
    const bool parsed = ParseFileRecord(view, rec, info, fixed ? at / 1024 : kNoRecordPosition);
    for (const std::vector<u8>& runs : info.indexAllocRuns) {
      NoteIndexClusters(volume, ByteView(runs.data(), runs.size()), walk);
    }
    if (parsed) {
      if (rec.id != 0 && rec.id != 3 && rec.id != 4 && rec.id != 5) AddFileRecord(volume, std::move(rec), false);
    }
  }
  ResolveAttributeLists(volume);
  return 0;
}
