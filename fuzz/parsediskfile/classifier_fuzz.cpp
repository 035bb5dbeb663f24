// The sector classifier over arbitrary bytes: the input is laid into a block
// at a chosen sector and the block is classified and finished as the scan
// worker does it (structure tests, kept summaries, carving, the hit store),
// then the block after it. The block must come out as it went in: the
// classifier works on copies. The record and run summaries and their packed
// forms are run over the input directly too.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filetypes/filetypes.h"
#include "parsediskfile/classifier.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"

namespace {

constexpr std::size_t kFuzzBlockBytes = 1 << 17;  // a short block keeps runs fast
constexpr std::size_t kFuzzSectors = kFuzzBlockBytes / solvane::kSectorBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  if (size < 3) return 0;
  static const bool catalogue = [] {
    BuildFileTypeCatalogue();
    return true;
  }();
  (void)catalogue;
  static SectorClassifier classifier;

  // Byte 0-1: the sector the input starts at; byte 2: bit 0 FAT directory
  // detection, bit 1 the block lies at LBA 0 (partition tables, GPT header),
  // bit 2 the sector-tail map.
  const std::size_t sector = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % kFuzzSectors;
  const u8 flags = data[2];
  data += 3;
  size -= 3;

  std::vector<u8> block(kFuzzBlockBytes, 0);
  const std::size_t at = sector * kSectorBytes;
  std::memcpy(block.data() + at, data, std::min(size, kFuzzBlockBytes - at));
  const std::vector<u8> before = block;
  const ByteView view(block.data(), block.size());
  const u64 blockLba = (flags & 2) != 0 ? 0 : kChunkSectors;

  classifier.Reset(4 * kChunkSectors);
  if ((flags & 4) != 0) classifier.TailMap().Reset(0, 4 * kChunkSectors);
  ClassifyEnv env;
  env.fatDirDetection = (flags & 1) != 0;
  std::vector<u64> queued;
  env.queueChunk = [&queued](u64 lba) {
    queued.push_back(lba);
    return true;
  };
  ScanCounters counters;
  classifier.ClassifyBlock(view, blockLba, env, counters);
  classifier.FinishClassifiedBlock(view, blockLba, counters);
  if (block != before) __builtin_trap();
  if (queued.size() > 16) __builtin_trap();

  // The next block: zeros, which lets waiting size rules finish.
  const std::vector<u8> next(kFuzzBlockBytes, 0);
  classifier.ClassifyBlock(ByteView(next.data(), next.size()), blockLba + kChunkSectors, env, counters);
  classifier.FinishClassifiedBlock(ByteView(next.data(), next.size()), blockLba + kChunkSectors, counters);

  const FoundStore& store = classifier.Store();
  for (const SignatureHit& hit : store.CollectHits(false, false, PartInfo{})) {
    if (const FileRecordSummary* s = store.FileRecord(hit)) {
      if (s->name.size() > 255 || s->runList.size() > 1023) __builtin_trap();
    }
    if (const ExfatDirRunSummary* s = store.ExfatRun(hit)) {
      if (s->itemCount > kExfatRunMaxItems) __builtin_trap();
    }
  }

  // The summaries over the input itself, and their packed forms.
  const ByteView input(data, size);
  FileRecordSummary record;
  if (SummarizeFileRecord(input, record)) {
    std::array<u8, kFileRecordSummaryBytes> packed{};
    PackFileRecordSummary(record, packed);
    u16 nameChars = 0;
    u16 runBytes = 0;
    const auto back = UnpackFileRecordSummary(ByteView(packed.data(), packed.size()), nameChars, runBytes);
    if (!back || back->recordNumber != record.recordNumber || nameChars != record.name.size()) __builtin_trap();
  }
  const ExfatDirRunSummary run = SummarizeExfatRun(input, 7);
  std::array<u8, kExfatDirRunSummaryBytes> packedRun{};
  PackExfatDirRunSummary(run, packedRun);
  const auto runBack = UnpackExfatDirRunSummary(ByteView(packedRun.data(), packedRun.size()));
  if (!runBack || !(*runBack == run)) __builtin_trap();
  (void)IndxFirstParent(input);
  (void)SectorTailMap::TailValue(input);
  return 0;
}
