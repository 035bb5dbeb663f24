// The saved-scan loader over arbitrary bytes. The checksum would stop
// almost every input at the door, so the input is taken twice: as it
// stands, and with a valid checksum and end mark put after it, so the
// sections behind the door are reached too. The index entries are read from
// the input as well.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scansave/scansavefile.h"
#include "scansave/scansaveidx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  std::string error;
  {
    SavedScan out;
    ParseScanData(ByteView(data, size), out, error);
  }
  std::vector<u8> sealed(data, data + size);
  sealed.insert(sealed.end(), {'E', 'N', 'D', '!', 0, 0, 0, 0});
  PutU32(sealed, sealed.size() - 4, static_cast<u32>(::crc32_z(0, sealed.data(), sealed.size() - 4)));
  {
    SavedScan out;
    if (ParseScanData(ByteView(sealed.data(), sealed.size()), out, error)) {
      // What loaded is whole: every hit's kept data can be looked at.
      for (u64 c = 0; c < out.store.ChunkCount(); ++c) {
        for (const SignatureHit& hit : out.store.ChunkHits(c)) {
          out.store.SectorCopyOf(hit);
          out.store.FileRecord(hit);
          out.store.FatDir(hit);
          out.store.ExfatRun(hit);
          out.details.Find(hit.details);
        }
      }
    }
  }
  if (size >= kScanSaveEntryBytes) UnpackScanSaveEntry(ByteView(data, kScanSaveEntryBytes));
  return 0;
}
