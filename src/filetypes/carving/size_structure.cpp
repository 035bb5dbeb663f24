// Size rules of the two structures recognition reports: the length of a
// FAT32 allocation table and the extent of an exFAT directory run.
#include "filetypes/carving/sizerules.h"
#include "filetypes/carving/structuretests.h"
#include "storage/exfatlayout.h"

namespace solvane::carving {

namespace {
constexpr u64 kFatGrowBytes = 8388096;
constexpr u64 kExfatStepBytes = 4096;
constexpr std::size_t kExfatEntryBytes = exfatdir::kEntryBytes;
}  // namespace

u32 Fat32TableRule(RuleIo& io) {
  CarveState& st = io.State();
  // Walk word 0: the bytes of the table examined so far.
  const u64 examined = st.walk[0];
  const ByteView table = io.FileFromStart();
  if (table.empty() || table.size() <= examined) {
    // The table's start is not in the data, or nothing new arrived.
    return io.Want(0, examined + kFatGrowBytes);
  }
  const u64 length = table.size() > kMaxCarveReadBytes ? kMaxCarveReadBytes : table.size();
  st.walk[0] = static_cast<u32>(length);
  const Fat32TableTrack track = TrackFat32Table(table.Sub(0, static_cast<std::size_t>(length)));
  switch (track.status) {
    case Fat32TableTrack::Status::kValid: return Valid(st, track.tableBytes);
    case Fat32TableTrack::Status::kInvalid: return kCarveInvalid;
    case Fat32TableTrack::Status::kNeedMore: return io.Want(0, length + kFatGrowBytes);
  }
  return kCarveInvalid;
}

u32 ExfatDirRule(RuleIo& io, CarveContext& context) {
  CarveState& st = io.State();
  // The length confirmed so far survives parking, so each sector of the run
  // is examined once however often the rule is resumed.
  u64 length = st.Walk64(0);
  if (length == 0) length = kExfatStepBytes;
  while (true) {
    st.SetWalk64(0, length);
    ByteView run;
    const u32 read = io.Read(0, length, run);
    if (read != kCarveCopied) return read;
    const ByteView last = run.Sub(run.size() - kSectorBytes, kSectorBytes);
    const u8 lastEntryType = run.U8(run.size() - kExfatEntryBytes);
    if (!IsExfatDirSector(last, 0) || lastEntryType == 0) {
      if (context.hooks.recordExfatRun) st.details = context.hooks.recordExfatRun(run, st.start);
      st.size = 0;
      return kCarveValid;
    }
    length += kExfatStepBytes;
  }
}

}  // namespace solvane::carving
