// Camera videos that lie in pieces. A camera writes its recordings while
// the card fills up, so after the file system is gone a recording is
// scattered over the card. The camera-video scan recovers MP4 and MOV
// recordings in three steps:
//
//   1. Every block read is searched at every byte for file-type, movie and
//      media-data atoms and for the byte patterns a video sample starts
//      with (VideoCollector: the pieces of the scan, kept per chunk).
//   2. After the scan, the sample offsets of each movie atom are matched
//      against the sample starts found (MatchSamples): where they line up,
//      every sample's place on the card is known.
//   3. From those places the file's extents are worked out, with its
//      file-type head, its media data and its movie atom
//      (ReassembleVideos), and each video becomes a file of the "VideoFile"
//      volume, named after its recording time.
//
// MTS recordings (192-byte transport packets) have their own walk
// (mtsassembly.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/videoformat.h"
#include "catalogue/records.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/carving/sizes.h"
#include "filetypes/readers/mp4.h"
#include "parsediskfile/mtsassembly.h"
#include "storage/partinfo.h"

namespace solvane {

class DiskScan;
struct ScanSetup;

// Piece kinds.
inline constexpr u8 kVideoFtyp = 200;         // file-type atom at a sector start; size = the atom's
inline constexpr u8 kVideoMoov = 201;         // movie atom; details: its MoovInfo when valid
inline constexpr u8 kVideoMdat = 202;         // media-data atom header; details: its MdatRecord
inline constexpr u8 kVideoChains = 203;       // chains of sample lengths in the 32 MiB from a block
inline constexpr u8 kVideoLengthWords = 204;  // 4-aligned big-endian words 32, 36 or 40
inline constexpr u8 kVideoTwos = 205;         // big-endian words 2 (an access-unit delimiter's length)
inline constexpr u8 kVideoStartCodes = 206;   // the bytes 00 00 01

// A piece: kind in type, first sector in lba; the details link is the
// index + 1 of its record in the table of its kind (VideoPieceSet).
using VideoPiece = SignatureHit;

struct MdatRecord {
  u64 position = 0;  // byte position of the atom on the device
  u64 size = 0;      // its size (the 64-bit size when the field says 1)
};

// The summary of a valid movie atom.
struct MoovInfo {
  u64 position = 0;  // byte position of the atom on the device
  u32 size = 0;      // its size field
  u32 created = 0;   // creation time, packed local time
  u32 duration = 0;  // seconds
  std::int64_t createdSeconds = 0;
  std::vector<u32> sampleOffsets;  // file offset of each sample of the first video track
  std::vector<u32> sampleSizes;
};

// The 56-byte record of a movie summary: position (u64) at 0, size at 8,
// created at 12, 32 zero bytes at 16, duration at 48, the link to the sample
// offsets at 52 (0 here; the offsets are stored apart).
inline constexpr std::size_t kMoovRecordBytes = 56;
std::array<u8, kMoovRecordBytes> PackMoovRecord(const MoovInfo& movie);
// Nothing when fewer than 56 bytes are given. The offsets stay empty.
std::optional<MoovInfo> UnpackMoovRecord(ByteView bytes);

// Byte offsets from the first sector of their piece, in the order found.
using PositionGroup = std::vector<u32>;

// The pieces of one 8 MiB chunk.
struct VideoChunkPieces {
  u64 firstLba = 0;
  std::vector<VideoPiece> pieces;
};

// All pieces of a scan, in scan order, with the tables their details link
// to. Plain data: the scan-save file stores it as it stands.
struct VideoPieceSet {
  std::vector<VideoChunkPieces> chunks;
  std::vector<MoovInfo> movies;                    // kind 201
  std::vector<MdatRecord> mdats;                   // kind 202
  std::vector<std::vector<PositionGroup>> groups;  // kinds 203..206

  std::size_t PieceCount() const;
};

// Chains of sample lengths in b (the bytes from a block's first sector, up
// to 32 MiB): from each position in the first 16 MiB whose big-endian word n
// lies in 8193..2097151, the walk q -> q + n + 4 goes on while the words at
// q, at the next and at the one after all lie in that range. Each chain of
// at least 5 positions is a group (offsets from b's start).
std::vector<PositionGroup> FindSampleChains(ByteView b);

// The camera-video pass of a scan (formats mp4 and mov).
class VideoCollector {
 public:
  VideoCollector();
  // A new scan: everything found before goes.
  void Begin();
  // One block of 8 MiB read at firstLba; blocks come in ascending order.
  // A block that did not read is given as zeros.
  void HandBlock(ByteView block, u64 firstLba);
  // A block known to hold only zeros (a hole of an image, or a block that
  // did not read): the same as HandBlock over zeros, without the search.
  void HandZeroBlock(u64 firstLba);
  // The scan's end: movie atoms still waiting for data end invalid and the
  // chain windows still open are searched with the data at hand.
  void Finish();
  const VideoPieceSet& Pieces() const { return set_; }
  // File-type atoms found so far.
  u32 FtypCount() const { return ftyps_; }
  VideoPieceSet& Pieces() { return set_; }
  // The first sector from which a scan stopped now has to be handed its
  // blocks again to go on as it would have: the first block of the open
  // chain window or of a movie atom still waiting for data. Nothing when no
  // block is wanted again.
  std::optional<u64> RedoLba() const;
  // Goes on from a saved scan: set holds the pieces of the blocks before
  // nextLba, tail (when given) the last 16 bytes of the block before it.
  void Resume(VideoPieceSet set, u64 nextLba, const std::array<u8, 16>* tail);

 private:
  struct PendingMovie {
    CarveState state;
    std::size_t chunk = 0;
    std::size_t piece = 0;
    u64 firstLba = 0;
    std::vector<u8> bytes;  // from firstLba on
  };
  VideoChunkPieces& ChunkOf(u64 firstLba);
  void AddAtomPiece(ByteView block, u64 firstLba, std::size_t p);
  void ResolveMovie(PendingMovie& pending, ByteView data, u64 dataFirstLba);
  void ContinuePending(ByteView block, u64 firstLba);
  void PushWindow(ByteView block, u64 firstLba);
  void RunChains(u64 windowLba, ByteView bytes);
  void FlushWindows();

  VideoPieceSet set_;
  u32 ftyps_ = 0;
  CarveContext context_;
  MovieSummary summary_;
  std::vector<PendingMovie> pending_;
  // The chain windows: up to four blocks in a row from windowLba_.
  std::vector<u8> window_;
  u64 windowLba_ = 0;
  // The last 16 bytes of the previous block, for atoms that straddle blocks.
  std::array<u8, 16> tail_{};
  u64 nextLba_ = 0;
  bool haveTail_ = false;
};

// Whether the bytes at an absolute position are sample i of the movie.
using SampleVerifier = std::function<bool(std::size_t sample, u64 position)>;

// Matches the sample offsets s of a movie against the sorted candidate
// positions c: the absolute position of every sample, or nothing when they
// do not line up. Runs of samples are anchored where four in a row match;
// with a verifier, the samples between runs that lie in pieces too short to
// anchor are then placed one by one (see PlaceUnmatched); the rest keep the
// distance of the sample before them.
std::optional<std::vector<u64>> MatchSamples(std::span<const u32> s, std::span<const u64> c,
                                             const SampleVerifier* verify = nullptr);

// Reads bytes of the device at an absolute byte position; false when they
// cannot be read.
using DeviceReader = std::function<bool(u64 position, std::span<u8> into)>;

// One reassembled recording.
struct ReassembledVideo {
  std::vector<FileFrag> frags;
  u64 size = 0;
  u32 created = 0;
  std::int64_t createdSeconds = 0;
  u64 moovPosition = 0;
  u32 samples = 0;
  std::string candidates;  // the kind of sample starts that matched
};

// The name of a reassembled video: "YYYY-MM-DD_HHMM_XXXX.ext" with its
// recording time and the low 16 bits of its first sector in upper-case
// hexadecimal, or "XXXXXXXX.ext" (the whole sector) when the movie gives no
// time.
std::u16string VideoFileName(u32 created, u64 firstLba, VideoFormat format);

// Steps 2 and 3 over the pieces of a scan.
std::vector<ReassembledVideo> ReassembleVideos(const VideoPieceSet& set, const DeviceReader& read);

// The "VideoFile" volume of the device holding the videos (kind 14, the
// mov type folder under the video class).
PartInfo BuildVideoVolume(const PartInfo& device, const std::vector<ReassembledVideo>& videos, VideoFormat format);

// What a camera-video scan keeps while it runs: the pieces found (mp4 and
// mov) or the MTS packet runs, for the scan-save file and the end of the
// scan.
struct VideoScanRun {
  VideoFormat format = VideoFormat::kNone;
  VideoCollector collector;
  MtsWalker mts;
  PartInfo volume;     // the "VideoFile" volume, once built
  bool ready = false;  // ... and holding videos not yet published
};

// Sets up a scan for camera video of the given format: the block pass (mp4,
// mov) or the packet walker (mts), and the end-of-scan step that publishes
// the "VideoFile" volume after the other results. Answers what the scan
// will keep (null for kNone).
std::shared_ptr<VideoScanRun> InstallVideoPlugins(ScanSetup& setup, VideoFormat format);

}  // namespace solvane
