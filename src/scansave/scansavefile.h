// The data file of a saved scan: which chunks of the device were processed,
// where the sweep stood, every hit found so far with the data kept for it
// (sector copies, file-record and directory summaries, document details),
// the records found in raw sectors, the video pieces, and the device the
// scan belongs to (its size, model, paths and a sample of its sectors) so
// that a resumed scan can tell it is reading the same data.
//
// Layout (little-endian, no padding):
//   "PVD4", u32 format version, u32 descLength + the model name (UTF-16)
//   u32 length + device block: u32 mode, u32 video format, u64 device
//     sectors, u64 range start, u64 range sectors, u32 device kind, then the
//     display name (u32 + UTF-16), device path and source path (u32 + bytes),
//     u32 sample count + (u64 lba, u32 CRC-32 of the sector) each
//   u32 mapLength + one byte per chunk (0 not read, 2 processed, 3 read again)
//   u64 sweep position, u64 first chunk, u64 last chunk (LBAs)
//   u32 hitCount + hits, u32 recordCount + records, the video pieces
//   u32 count + the size determinations still waiting for data (each: u32
//     type, u32 result, u64 start, u64 size, u64 offset, u32 length, u64
//     needStart, u64 needEnd, 11 x u32 walk words, u8 flag + 280 bytes of
//     document details)
//   the sector-tail map (format 3 on): u64 first sector, u64 sector count
//     (0: none; else the scanned range), then one byte per sector of the
//     map in each processed chunk, chunk by chunk
//   "END!", u32 CRC-32 of every byte before it
// A hit: u8 type, u8 result, u64 lba, u64 size, then what its type keeps:
//   below 220 (files, video pieces)   u8 flag; 1: 280-byte document details
//   221 222 223 226 227 230           u8 flag; 1: the 512-byte sector
//   224                               u8 flag; 1: 45-byte summary, name, run list
//   225                               u32 parent record number
//   229                               u8 flag; 1: 23-byte directory summary
//   231                               u8 flag; 1: 352-byte run summary
// A record: 67 bytes of fixed fields, u32 name bytes (at most 520), name.
// The video pieces: u32 video format, then
//   u32 chunkCount + chunks (u64 first sector, u32 count + pieces of 22
//     bytes: u8 kind, u8 result, u64 lba, u64 size, u32 table link)
//   u32 movieCount + movies (56-byte record, i64 recording time, u32 count +
//     sample offsets, u32 count + sample sizes)
//   u32 mdatCount + (u64 position, u64 size) each
//   u32 tableCount + tables (u32 groupCount + groups: u32 count + offsets)
//   u32 mtsCount + 68-byte MTS pieces, the walker's open piece (68 bytes),
//     u64 walker sector, u64 walker offset
// (format 1 files have a u32 piece count there, always 0).
//
// Every byte of a file read back is taken as hostile: counts are checked
// against the bytes left before anything is sized by them, and a file of a
// newer format, a wrong checksum or a short file is refused saying so.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "filetypes/carving/carvestate.h"
#include "parsediskfile/foundstore.h"
#include "parsediskfile/mtsassembly.h"
#include "parsediskfile/sectortail.h"
#include "parsediskfile/videoassembly.h"
#include "scansave/atomicfile.h"

namespace solvane {

inline constexpr u32 kScanSaveVersion = 3;
inline constexpr u32 kMaxSavedNameBytes = 520;
inline constexpr u32 kMaxDeviceSamples = 64;
// A chunk map byte of a saved file beside 0 (not read) and 2 (processed):
// processed, but to be read again when the scan goes on (a file begun
// there was still waiting for its size).
inline constexpr u8 kSavedChunkRedo = 3;
// A scan keeps a sector-tail map over ranges of at most this many sectors.
inline constexpr u64 kMaxSavedTailSectors = 0x5200000;

struct SectorSample {
  u64 lba = 0;
  u32 crc = 0;
  bool operator==(const SectorSample&) const = default;
};

// The device a scan belongs to and the part of it scanned.
struct SavedDevice {
  u32 mode = 0;
  u32 videoFormat = 0;
  u64 devSectors = 0;
  u64 startLba = 0;
  u64 sectorCount = 0;
  u32 devKind = 0;
  std::u16string modelName;
  std::u16string displayName;
  std::string devicePath;
  std::string sourcePath;
  std::vector<SectorSample> samples;
};

// What a camera-video scan had found: the pieces of the blocks before the
// first chunk to be read again (mp4, mov), or the MTS walker's finished
// pieces, its open piece and its place. format is the video format code (0:
// not a camera-video scan, and nothing else is kept).
struct SavedVideo {
  u32 format = 0;
  VideoPieceSet set;
  std::vector<MtsPiece> mtsPieces;
  MtsPiece mtsOpen;
  u64 mtsSector = 0;
  u64 mtsOffset = 0;
};

// A whole saved scan in memory.
struct SavedScan {
  SavedDevice device;
  std::vector<u8> chunkMap;
  u64 scanCursor = 0;
  u64 rangeFirst = 0;
  u64 rangeLast = 0;
  // The hits in chunk order with their kept data; document details links
  // point into details.
  FoundStore store;
  DocDetailsStore details;
  u64 hitCount = 0;
  std::vector<FoundFileInfo> records;
  SavedVideo video;
  // Size determinations waiting for data; document details links point into
  // details.
  std::vector<CarveState> waiting;
  // The sector-tail map over [tailStart, tailStart + tailSectors): the
  // values of the sectors of the processed chunks, chunk after chunk.
  u64 tailStart = 0;
  u64 tailSectors = 0;
  std::vector<u8> tails;
};

// The sectors of chunk that lie in [start, start + count), as first sector
// and count (count 0 when none).
std::pair<u64, u64> ChunkPartOf(u64 chunk, u64 start, u64 count);

// What a save writes, borrowed from the scan.
struct ScanSaveSource {
  const SavedDevice* device = nullptr;
  // Only the hits of chunks whose byte here is 2 (processed) are written.
  std::span<const u8> chunkMap;
  u64 scanCursor = 0;
  u64 rangeFirst = 0;
  u64 rangeLast = 0;
  const FoundStore* store = nullptr;
  const DocDetailsStore* details = nullptr;
  std::span<const FoundFileInfo> records;
  const SavedVideo* video = nullptr;  // null: no video pieces
  std::span<const CarveState> waiting;
  // The sector-tail map (null or inactive: none); the values of the
  // processed chunks are written.
  const SectorTailMap* tails = nullptr;
};

// Where the sections of a written file begin (for tests that cut it there).
struct ScanSaveLayout {
  std::vector<u64> sectionStarts;
  u64 size = 0;
};

// Writes the file atomically (see atomicfile.h). False with the reason.
bool WriteScanData(const std::string& path, const ScanSaveSource& source, std::string& error,
                   ScanSaveLayout* layout = nullptr, const AtomicWriteFaults& faults = {});

// Reads a saved file's bytes; false with what is wrong in error (the caller
// names the file).
bool ParseScanData(ByteView bytes, SavedScan& out, std::string& error);
// Reads the file at path; the error names the file.
bool ReadScanData(const std::string& path, SavedScan& out, std::string& error);
// Whether the bytes begin like a saved scan (a source given to list or
// recover may be one).
bool LooksLikeScanData(const std::string& path);

}  // namespace solvane
