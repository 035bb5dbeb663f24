// MTS recordings (AVCHD camcorders): a stream of 192-byte packets, each a
// 4-byte prefix and a 188-byte transport packet. While the device is read,
// one walker moves forward through it and cuts it into pieces: runs of
// sectors whose packets follow one another with unbroken continuity
// counters on four tracked streams. After the scan the pieces are chained
// (a piece follows another when each stream's first counter is the
// successor of the other's last) and each chain becomes a file whose
// extents are its pieces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

struct ScanSetup;

inline constexpr std::size_t kMtsPacketBytes = 192;
inline constexpr std::size_t kMtsChunkPackets = 2048;
inline constexpr std::size_t kMtsChunkBytes = kMtsPacketBytes * kMtsChunkPackets;  // 393,216
inline constexpr std::size_t kMtsTrackedPids = 4;
inline constexpr std::array<u32, kMtsTrackedPids> kMtsPids = {0x0000, 0x1011, 0x1100, 0x1200};
// Chains of at most this many bytes make no file.
inline constexpr u64 kMinMtsFileBytes = 1048576;

using MtsCounters = std::array<std::int32_t, kMtsTrackedPids>;  // -1: not seen

// One piece: the walker's open piece, and a copy of each finished one. Plain
// data (the 68 bytes the scan-save file keeps per piece).
struct MtsPiece {
  u32 state = 0;   // 0 none open, 1 opened by a stream header, 2 opened without one
  u64 start = 0;   // first sector
  u32 phase = 0;   // byte offset of its first packet in that sector: 0, 64 or 128
  u64 endPos = 0;  // byte offset, from the start sector, of the first packet that failed
  MtsCounters first{-1, -1, -1, -1};
  u64 endSector = 0;     // exclusive
  u32 verifiedLast = 0;  // bytes verified in the last chunk
  MtsCounters last{-1, -1, -1, -1};
};

inline constexpr std::size_t kMtsPieceBytes = 68;
std::array<u8, kMtsPieceBytes> PackMtsPiece(const MtsPiece& piece);
// Nothing when fewer than 68 bytes are given.
std::optional<MtsPiece> UnpackMtsPiece(ByteView bytes);

// 2048 packets from the start of chunk with fresh counters: first and last
// counters of each tracked stream.
bool CheckPacketRun(ByteView chunk, MtsCounters& first, MtsCounters& last);
// The same test answering how many packets from the start passed.
std::size_t PacketRunLength(ByteView chunk, MtsCounters& first, MtsCounters& last);
// 2048 packets (or as many as chunk holds) continuing the counters; verified
// is the byte count of the packets that passed.
bool ContinuePacketRun(ByteView chunk, MtsCounters& first, MtsCounters& last, u32& verified);

// The walker over the blocks of a scan, in ascending order.
class MtsWalker {
 public:
  void Begin();
  void HandBlock(ByteView block, u64 firstLba);
  // The scan's end: a piece still open ends where its packets end.
  void Finish();
  // The finished pieces, in the order found.
  const std::vector<MtsPiece>& Pieces() const { return pieces_; }
  // The open piece and the walker's place (a save keeps them).
  const MtsPiece& OpenPiece() const { return open_; }
  u64 WalkSector() const { return start_; }
  u64 WalkOffset() const { return offset_; }
  // The first sector whose bytes the walker still wants; nothing before
  // the first block.
  std::optional<u64> RedoLba() const;
  // Goes on from a saved scan: the next Begin keeps these, and the walk
  // resumes with the first block handed (one at or before RedoLba).
  void Resume(std::vector<MtsPiece> pieces, const MtsPiece& open, u64 start, u64 offset);

 private:
  void Walk(bool final);
  void ClosePiece(u64 endPos);
  template <class View>
  void TrimLeadingUntracked(const View& view);

  std::vector<u8> buf_;  // bytes from bufLba_ on
  u64 bufLba_ = 0;
  bool haveData_ = false;
  u64 start_ = 0;   // the walker's sector
  u64 offset_ = 0;  // byte offset of the next chunk from start_
  MtsPiece open_;
  std::vector<MtsPiece> pieces_;
  bool resumed_ = false;    // Begin keeps the state Resume gave
  bool keepStart_ = false;  // the first block does not move the walker's sector back
};

// A reassembled MTS file.
struct MtsFile {
  std::vector<FileFrag> frags;
  u64 size = 0;
  std::u16string name;
};

// Chains the pieces and answers the files of more than 1 MiB.
std::vector<MtsFile> ReassembleMtsFiles(std::vector<MtsPiece> pieces);

// The "VideoFile" volume of the device holding the files (the mts type
// folder under the video class).
PartInfo BuildMtsVideoVolume(const PartInfo& device, const std::vector<MtsFile>& files);

// The MTS scan: its worker takes the place of the file scan and walks with
// walker (which keeps the pieces found for whoever holds it).
void InstallMtsPlugins(ScanSetup& setup, std::shared_ptr<MtsWalker> walker);

}  // namespace solvane
