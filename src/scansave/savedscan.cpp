/*
 * Builds the device description a save carries and compares it with a later one, turns a stopped
 * scan's state into a ScanSaveSource for WriteScanData, and moves a parsed SavedScan back into a
 * scan that is starting. Saving finds the lowest chunk-aligned sector that waiting size rules or
 * the video pass still need. It marks processed chunks from there on as kSavedChunkRedo and pulls
 * the cursor back to that sector. Loading turns those redo chunks into not-read chunks so they are
 * scanned again. The classifier's store, details and tail map are what the file's writer reads and
 * the loader fills, and LoadScanState runs before the scan's range is set up.
 */
#include "scansave/savedscan.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

std::string Sectors(u64 n) { return std::to_string(n) + " sectors"; }

// Only ASCII A to Z are folded; every other code unit compares as it is, so names that differ only
// in non-ASCII case count as different.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The lengths must match before any character is compared, so "ABC" matches "abc" but not "ABC ".
bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

// The 16 bytes before sector lba (zeros where they cannot be read).
void ReadTail(const PartInfo& device, u64 lba, std::array<u8, 16>& tail) {
  // Zeroed first, so a device that cannot be opened, a failed read, or lba 0 (which has no sector
  // before it) all leave 16 zero bytes.
  tail.fill(0);
  DevHandle dev;
  if (lba == 0 || !OpenPartDev(device, dev)) return;
  std::array<u8, kSectorBytes> sector{};
  // Copies the last 16 bytes of sector lba-1, from offset kSectorBytes-16; a failed read leaves
  // the zeros.
  if (ReadDevSector(dev, sector, lba - 1, 1)) std::memcpy(tail.data(), sector.data() + kSectorBytes - 16, 16);
  CloseDev(dev);
}

}  // namespace

SavedDevice DescribeScanDevice(const PartInfo& device, u32 mode, u32 videoFormat) {
  SavedDevice d;
  d.mode = mode;
  d.videoFormat = videoFormat;
  d.devSectors = device.DevSectors;
  d.startLba = device.StartLba;
  d.sectorCount = device.SectorCount;
  d.devKind = static_cast<u32>(device.DevKind);
  d.modelName = device.ModelName;
  d.displayName = device.DisplayName;
  d.devicePath = device.DevicePath;
  d.sourcePath = device.SourcePath;
  // An empty range gets no samples; the sampling below spreads over SectorCount-1 and needs at
  // least one sector.
  if (device.SectorCount == 0) return d;
  DevHandle dev;
  const bool open = OpenPartDev(device, dev);
  std::array<u8, kSectorBytes> sector{};
  // Samples are spread evenly from StartLba to the range's last sector inclusive. With StartLba
  // 100 and SectorCount 1601, sample i sits at 100 + 1600*i/15, so i=0 gives 100 and i=15 gives
  // 1700. Small ranges repeat lbas.
  for (u32 i = 0; i < kDeviceSampleCount; ++i) {
    const u64 lba = device.StartLba + (device.SectorCount - 1) * i / (kDeviceSampleCount - 1);
    // Cleared each time, so a sector that was not read hashes as all zeros rather than as the
    // previous sample's data.
    sector.fill(0);
    if (open) ReadDevSector(dev, sector, lba, 1);
    // The CRC starts from 0, so the same sector bytes always give the same sample, and
    // DeviceMismatch can compare samples directly.
    d.samples.push_back({lba, static_cast<u32>(::crc32_z(0, sector.data(), sector.size()))});
  }
  if (open) CloseDev(dev);
  return d;
}

// Reports only the first difference, in this order: whole-device size, range, then (unless
// sizeOnly) model name and each sampled CRC. An empty string means they agree.
std::string DeviceMismatch(const SavedDevice& saved, const SavedDevice& now, bool sizeOnly) {
  if (saved.devSectors != now.devSectors) {
    return "the saved device has " + Sectors(saved.devSectors) + ", this source " + Sectors(now.devSectors);
  }
  if (saved.startLba != now.startLba || saved.sectorCount != now.sectorCount) {
    // Ranges are printed half-open: start 100 with count 50 prints 100..150.
    return "the save covers sectors " + std::to_string(saved.startLba) + ".." +
           std::to_string(saved.startLba + saved.sectorCount) + ", this scan " + std::to_string(now.startLba) + ".." +
           std::to_string(now.startLba + now.sectorCount);
  }
  // A re-pointed scan only needs the geometry to agree, so the name and content checks are
  // skipped.
  if (sizeOnly) return {};
  if (!SameNoCase(saved.modelName, now.modelName)) {
    return "the saved device is \"" + ToUtf8(saved.modelName) + "\", this source \"" + ToUtf8(now.modelName) + "\"";
  }
  if (saved.samples.size() != now.samples.size()) return "the sampled sectors differ";
  for (std::size_t i = 0; i < saved.samples.size(); ++i) {
    // The lba and the crc are compared together; the first sample that differs names its saved
    // lba.
    if (!(saved.samples[i] == now.samples[i])) {
      return "sector " + std::to_string(saved.samples[i].lba) + " holds other data than when the scan was saved";
    }
  }
  return {};
}

// Copies each chunk whose first sector lies before lba. The moov, mdat and group entries that its
// pieces link to are copied in order of first use.
VideoPieceSet VideoPiecesBefore(const VideoPieceSet& set, u64 lba) {
  VideoPieceSet out;
  // Each slot maps a source table entry to the 1-based index of its copy in out, or holds 0 while
  // the entry is not yet copied.
  std::vector<u32> movieLink(set.movies.size(), 0);
  std::vector<u32> mdatLink(set.mdats.size(), 0);
  std::vector<u32> groupLink(set.groups.size(), 0);
  // A link to table from a kept piece: the kept copy's, made on first use.
  const auto relink = [](u32 details, auto& table, std::vector<u32>& links, auto& kept) -> u32 {
    // Links are 1-based with 0 meaning none; a zero or out-of-range link becomes 0 and nothing is
    // copied.
    if (details == 0 || details > table.size()) return 0;
    u32& link = links[details - 1];
    // First use copies the entry and records its new index; later pieces that link the same entry
    // reuse it. Source links 5, 2, 5 become 1, 2, 1.
    if (link == 0) {
      kept.push_back(table[details - 1]);
      link = static_cast<u32>(kept.size());
    }
    return link;
  };
  for (const VideoChunkPieces& c : set.chunks) {
    // Chunks that start at or after lba are dropped; with lba ~0 every chunk is kept.
    if (c.firstLba >= lba) continue;
    VideoChunkPieces copy{c.firstLba, c.pieces};
    for (VideoPiece& p : copy.pieces) {
      if (p.type == kVideoMoov) {
        p.details = relink(p.details, set.movies, movieLink, out.movies);
      } else if (p.type == kVideoMdat) {
        p.details = relink(p.details, set.mdats, mdatLink, out.mdats);
      } else if (p.type != kVideoFtyp) {
        p.details = relink(p.details, set.groups, groupLink, out.groups);
      }
    }
    out.chunks.push_back(std::move(copy));
  }
  return out;
}

bool SaveScanState(DiskScan& scan, SectorClassifier& classifier, const SavedDevice& device, const std::string& path,
                   std::string& error, ScanSaveLayout* layout, const AtomicWriteFaults& faults,
                   const VideoScanRun* video) {
  // Works on a copy, so marking redo chunks and resetting read chunks leave the live scan's map
  // alone.
  std::vector<u8> map = scan.Map().Copy();
  u64 cursor = scan.ScanCursor();
  // Files still waiting for their size keep waiting, but the data they wait
  // for may have been read already: the chunks from the first sector any of
  // them waits for are read again when the scan goes on, and the files that
  // begin there are found again then. The camera-video pass likewise reads
  // again the blocks it still holds.
  const std::vector<CarveState>& pending = classifier.Carving().Pending().States();
  // The lowest chunk-aligned sector that any waiting size rule or the video pass needs again;
  // empty when none does.
  std::optional<u64> redo;
  const auto redoFrom = [&](u64 lba) {
    // Rounds down to the chunk's first sector: a chunk size of 8 would take sector 21 to 16.
    lba = lba / kChunkSectors * kChunkSectors;
    if (!redo || lba < *redo) redo = lba;
  };
  for (const CarveState& s : pending) redoFrom(s.needStart);
  SavedVideo pieces;
  if (video != nullptr) {
    pieces.format = static_cast<u32>(VideoFormatCode(video->format));
    // MTS scans keep their place in the walker; other formats ask the piece collector.
    if (video->format == VideoFormat::kMts) {
      if (const std::optional<u64> at = video->mts.RedoLba()) redoFrom(*at);
    } else if (const std::optional<u64> at = video->collector.RedoLba()) {
      redoFrom(*at);
    }
  }
  // Only size rules that began in chunks before the redo chunk stay waiting; those that begin at
  // or after it are found again when those chunks are read again.
  std::vector<CarveState> waiting;
  if (redo) {
    const u64 chunk = *redo / kChunkSectors;
    // Only processed chunks from the redo chunk on become redo; chunks that are only read are
    // reset by the pass below.
    for (u64 c = chunk; c < map.size(); ++c) {
      if (map[c] == kChunkProcessed) map[c] = kSavedChunkRedo;
    }
    // The cursor never lies past the redo sector, so the scan resumes at or before it.
    cursor = std::min(cursor, *redo);
    for (const CarveState& s : pending) {
      if (s.start / kChunkSectors < chunk) waiting.push_back(s);
    }
  }
  if (video != nullptr && video->format == VideoFormat::kMts) {
    // The walker's finished pieces all lie before the sector it stands at.
    pieces.mtsPieces = video->mts.Pieces();
    pieces.mtsOpen = video->mts.OpenPiece();
    pieces.mtsSector = video->mts.WalkSector();
    pieces.mtsOffset = video->mts.WalkOffset();
  } else if (video != nullptr) {
    // Keeps only the pieces of chunks before the redo sector; ~0 keeps all of them when nothing is
    // read again.
    pieces.set = VideoPiecesBefore(video->collector.Pieces(), redo.value_or(~u64{0}));
  }
  // Chunks that were read but not processed are saved as not read, so they are scanned again.
  for (u8& b : map) {
    if (b == kChunkRead) b = kChunkNotRead;
  }
  // Raised to at least the range's first chunk before it is rounded down to a chunk boundary.
  cursor = std::max(cursor, scan.RangeFirstChunk());
  const std::vector<FoundFileInfo> records = scan.Walk().ntfs.CopyIndxItems();
  ScanSaveSource source;
  source.device = &device;
  source.chunkMap = map;
  source.scanCursor = cursor / kChunkSectors * kChunkSectors;
  source.rangeFirst = scan.RangeFirstChunk();
  source.rangeLast = scan.RangeLastChunk();
  // The source holds pointers into device, classifier and the local pieces; they are only used
  // during the WriteScanData call below.
  source.store = &classifier.Store();
  source.details = &classifier.Carving().Details();
  source.records = records;
  source.waiting = waiting;
  source.video = video != nullptr ? &pieces : nullptr;
  source.tails = &classifier.TailMap();
  return WriteScanData(path, source, error, layout, faults);
}

SavedScanOutcome LoadScanState(DiskScan& scan, SectorClassifier& classifier, SavedScan& saved, bool resultsOnly,
                               VideoScanRun* video) {
  // A save loads only into a scan with the same video format code; a save with no video has format
  // 0, and so does a call with video null.
  const u32 format = video != nullptr ? static_cast<u32>(VideoFormatCode(video->format)) : 0;
  if (saved.video.format != format) return SavedScanOutcome::kLoadFailed;
  // The sector tails of the processed chunks (before the chunks to read
  // again turn to not read).
  if (saved.tailSectors != 0) {
    SectorTailMap& tails = classifier.TailMap();
    // Tails were written over processed chunks only, chunk by chunk, each taking ChunkPartOf's
    // count bytes, so at advances in the same order. If Reset refuses the range, no tails are
    // loaded.
    if (tails.Reset(saved.tailStart, saved.tailSectors)) {
      std::size_t at = 0;
      for (u64 c = 0; c < saved.chunkMap.size(); ++c) {
        if (saved.chunkMap[c] != kChunkProcessed) continue;
        const auto [lba, count] = ChunkPartOf(c, saved.tailStart, saved.tailSectors);
        if (count == 0) continue;
        tails.Load(lba, ByteView(saved.tails.data() + at, static_cast<std::size_t>(count)));
        at += static_cast<std::size_t>(count);
      }
    }
    // Freed whether or not the tails were loaded.
    saved.tails.clear();
  }
  // The camera-video pass goes on from the first chunk read again; the
  // last bytes of the block before it come from the device.
  // (The scan's range is not set up yet: its first chunk is the one of
  // the device's first sector.)
  const u64 first = scan.Device().StartLba / kChunkSectors * kChunkSectors;
  u64 next = first;
  // next becomes the first sector of the first chunk from the device start that is not processed;
  // redo chunks also stop the walk. Three processed chunks from first put next three chunks in.
  while (next / kChunkSectors < saved.chunkMap.size() && saved.chunkMap[next / kChunkSectors] == kChunkProcessed) {
    next += kChunkSectors;
  }
  // This runs after next is found, so redo chunks have already stopped the walk above.
  for (u8& b : saved.chunkMap) {
    if (b == kSavedChunkRedo) {
      b = kChunkNotRead;
    } else if (resultsOnly && b == kChunkNotRead) {
      b = kChunkProcessed;  // never read: nothing is scanned beyond the save
    }
  }
  // On failure only the tails have been moved in so far; nothing else has been moved into the scan
  // or the classifier.
  if (!scan.LoadChunkMap(saved.chunkMap)) return SavedScanOutcome::kLoadFailed;
  if (video != nullptr && video->format == VideoFormat::kMts) {
    SavedVideo& v = saved.video;
    video->mts.Resume(std::move(v.mtsPieces), v.mtsOpen, v.mtsSector, v.mtsOffset);
  } else if (video != nullptr) {
    std::array<u8, 16> tail{};
    // Only when a processed chunk precedes next is there a block before it whose last 16 bytes the
    // collector needs.
    const bool haveTail = next > first;
    if (haveTail) ReadTail(scan.Device(), next, tail);
    video->collector.Resume(std::move(saved.video.set), next, haveTail ? &tail : nullptr);
  }
  scan.SetScanCursor(saved.scanCursor);
  // The store is prepared for the device size, then replaced whole by the saved store.
  classifier.PrepareLoadedStore(saved.device.devSectors);
  classifier.Store() = std::move(saved.store);
  classifier.Carving().Context().details = std::move(saved.details);
  // Waiting size rules are parked again in the order they were saved.
  for (const CarveState& s : saved.waiting) classifier.Carving().Pending().Park(s);
  for (FoundFileInfo& rec : saved.records) scan.Walk().ntfs.AddIndxItem(std::move(rec));
  saved.records.clear();
  return SavedScanOutcome::kLoaded;
}

// Takes names and paths from the device as it is now and geometry from the save. readRate comes
// from the counters GetReadState holds at the time of the call.
ScanSaveEntry MakeScanSaveEntry(const PartInfo& device, const SavedDevice& saved, std::span<const u8> chunkMap,
                                const std::string& dataPath, std::time_t when) {
  ScanSaveEntry e;
  e.mode = saved.mode;
  e.rangeStart = saved.startLba;
  e.rangeSectors = saved.sectorCount;
  e.devSectors = saved.devSectors;
  const ReadState& rs = GetReadState();
  e.readRate = ReadRateText(rs.ScanBlockReads.load(), rs.ScanBlockFails.load());
  e.scannedPart = ScannedPartText(chunkMap, saved.startLba, saved.sectorCount);
  e.saveTime = ScanSaveTimeText(when);
  e.displayName = device.DisplayName;
  e.modelName = device.ModelName;
  e.volumePath = ToUtf16(device.VolumePath);
  e.devicePath = ToUtf16(device.DevicePath);
  e.devKind = static_cast<u32>(device.DevKind);
  e.sourcePath = ToUtf16(device.SourcePath);
  e.dataPath = ToUtf16(dataPath);
  e.videoSubMode = saved.videoFormat;
  return e;
}

}  // namespace solvane
