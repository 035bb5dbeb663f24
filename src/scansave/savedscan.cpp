#include "scansave/savedscan.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

std::string Sectors(u64 n) { return std::to_string(n) + " sectors"; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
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
  if (device.SectorCount == 0) return d;
  DevHandle dev;
  const bool open = OpenPartDev(device, dev);
  std::array<u8, kSectorBytes> sector{};
  for (u32 i = 0; i < kDeviceSampleCount; ++i) {
    const u64 lba = device.StartLba + (device.SectorCount - 1) * i / (kDeviceSampleCount - 1);
    sector.fill(0);
    if (open) ReadDevSector(dev, sector, lba, 1);
    d.samples.push_back({lba, static_cast<u32>(::crc32_z(0, sector.data(), sector.size()))});
  }
  if (open) CloseDev(dev);
  return d;
}

std::string DeviceMismatch(const SavedDevice& saved, const SavedDevice& now, bool sizeOnly) {
  if (saved.devSectors != now.devSectors) {
    return "the saved device has " + Sectors(saved.devSectors) + ", this source " + Sectors(now.devSectors);
  }
  if (saved.startLba != now.startLba || saved.sectorCount != now.sectorCount) {
    return "the save covers sectors " + std::to_string(saved.startLba) + ".." +
           std::to_string(saved.startLba + saved.sectorCount) + ", this scan " + std::to_string(now.startLba) + ".." +
           std::to_string(now.startLba + now.sectorCount);
  }
  if (sizeOnly) return {};
  if (!SameNoCase(saved.modelName, now.modelName)) {
    return "the saved device is \"" + ToUtf8(saved.modelName) + "\", this source \"" + ToUtf8(now.modelName) + "\"";
  }
  if (saved.samples.size() != now.samples.size()) return "the sampled sectors differ";
  for (std::size_t i = 0; i < saved.samples.size(); ++i) {
    if (!(saved.samples[i] == now.samples[i])) {
      return "sector " + std::to_string(saved.samples[i].lba) + " holds other data than when the scan was saved";
    }
  }
  return {};
}

bool SaveScanState(DiskScan& scan, SectorClassifier& classifier, const SavedDevice& device, const std::string& path,
                   std::string& error, ScanSaveLayout* layout, const AtomicWriteFaults& faults) {
  std::vector<u8> map = scan.Map().Copy();
  u64 cursor = scan.ScanCursor();
  // Files still waiting for their size keep waiting, but the data they wait
  // for may have been read already: the chunks from the first sector any of
  // them waits for are read again when the scan goes on, and the files that
  // begin there are found again then.
  const std::vector<CarveState>& pending = classifier.Carving().Pending().States();
  std::vector<CarveState> waiting;
  if (!pending.empty()) {
    u64 first = pending.front().needStart;
    for (const CarveState& s : pending) first = std::min(first, s.needStart);
    const u64 chunk = first / kChunkSectors;
    for (u64 c = chunk; c < map.size(); ++c) {
      if (map[c] == kChunkProcessed) map[c] = kSavedChunkRedo;
    }
    cursor = std::min(cursor, chunk * kChunkSectors);
    for (const CarveState& s : pending) {
      if (s.start / kChunkSectors < chunk) waiting.push_back(s);
    }
  }
  for (u8& b : map) {
    if (b == kChunkRead) b = kChunkNotRead;
  }
  cursor = std::max(cursor, scan.RangeFirstChunk());
  const std::vector<FoundFileInfo> records = scan.Walk().ntfs.CopyIndxItems();
  ScanSaveSource source;
  source.device = &device;
  source.chunkMap = map;
  source.scanCursor = cursor / kChunkSectors * kChunkSectors;
  source.rangeFirst = scan.RangeFirstChunk();
  source.rangeLast = scan.RangeLastChunk();
  source.store = &classifier.Store();
  source.details = &classifier.Carving().Details();
  source.records = records;
  source.waiting = waiting;
  return WriteScanData(path, source, error, layout, faults);
}

SavedScanOutcome LoadScanState(DiskScan& scan, SectorClassifier& classifier, SavedScan& saved, bool resultsOnly) {
  for (u8& b : saved.chunkMap) {
    if (b == kSavedChunkRedo) {
      b = kChunkNotRead;
    } else if (resultsOnly && b == kChunkNotRead) {
      b = kChunkProcessed;  // never read: nothing is scanned beyond the save
    }
  }
  if (!scan.LoadChunkMap(saved.chunkMap)) return SavedScanOutcome::kLoadFailed;
  scan.SetScanCursor(saved.scanCursor);
  classifier.PrepareLoadedStore(saved.device.devSectors);
  classifier.Store() = std::move(saved.store);
  classifier.Carving().Context().details = std::move(saved.details);
  for (const CarveState& s : saved.waiting) classifier.Carving().Pending().Park(s);
  for (FoundFileInfo& rec : saved.records) scan.Walk().ntfs.AddIndxItem(std::move(rec));
  saved.records.clear();
  return SavedScanOutcome::kLoaded;
}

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
