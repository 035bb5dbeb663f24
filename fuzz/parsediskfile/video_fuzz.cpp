// Camera-video pieces from arbitrary bytes: the block pass (atoms, movie
// atoms, sample patterns, chains of sample lengths), the reassembly over the
// pieces found with the same bytes as the device, the saved records, and
// the MTS packet walker and its chaining.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "parsediskfile/mtsassembly.h"
#include "parsediskfile/videoassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  std::vector<u8> device(data, data + size);
  device.resize((size + kSectorBytes - 1) / kSectorBytes * kSectorBytes + kSectorBytes, 0);
  const ByteView bytes(device);

  VideoCollector collector;
  collector.Begin();
  // Two blocks in a row, so atoms and chains that straddle them are tried.
  const std::size_t half = device.size() / 2 / kSectorBytes * kSectorBytes;
  collector.HandBlock(bytes.Sub(0, half), 100);
  collector.HandBlock(bytes.Sub(half), 100 + half / kSectorBytes);
  collector.Finish();
  const DeviceReader read = [&](u64 position, std::span<u8> into) {
    if (position < 100 * kSectorBytes) return false;
    const u64 at = position - 100 * kSectorBytes;
    if (at > device.size() || into.size() > device.size() - at) return false;
    std::memcpy(into.data(), device.data() + at, into.size());
    return true;
  };
  for (const ReassembledVideo& v : ReassembleVideos(collector.Pieces(), read)) {
    if (v.frags.empty()) __builtin_trap();
  }
  UnpackMoovRecord(bytes);
  UnpackMtsPiece(bytes);

  MtsCounters first{};
  MtsCounters last{};
  u32 verified = 0;
  CheckPacketRun(bytes, first, last);
  ContinuePacketRun(bytes, first, last, verified);
  if (verified > bytes.size()) __builtin_trap();
  MtsWalker walker;
  walker.Begin();
  walker.HandBlock(bytes, 0);
  walker.Finish();
  ReassembleMtsFiles(walker.Pieces());
  return 0;
}
