// A scan saved and continued: the description of the device a save belongs
// to (checked again before a scan goes on), the saved form of a stopped or
// finished scan, and a loaded save moved into the scan that continues it.
#pragma once

#include <ctime>
#include <string>

#include "parsediskfile/classifier.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/videoassembly.h"
#include "scansave/scansavefile.h"
#include "scansave/scansaveidx.h"
#include "storage/partinfo.h"

namespace solvane {

inline constexpr u32 kDeviceSampleCount = 16;

// device (the scan's CurrDevice, with its range) as a save describes it:
// names, paths, size, range, and the CRC-32 of 16 sectors spread over the
// range, read now (a sector that cannot be read counts as zeros).
SavedDevice DescribeScanDevice(const PartInfo& device, u32 mode, u32 videoFormat);

// Why now is not the device saved was made from, in a few words; empty when
// the size, the model and the sampled sectors agree. sizeOnly: only what a
// re-pointed scan cannot do without (the same size and range).
std::string DeviceMismatch(const SavedDevice& saved, const SavedDevice& now, bool sizeOnly);

// Writes the state of a scan whose threads are at rest (stopped or finished,
// before the assembly) to path; video, when given, is the camera-video
// pass of the scan, whose pieces go with it. The chunks from the first
// block the pass still needs (an open chain window, a movie atom waiting
// for data, the MTS walker's place) are saved to be read again, and only
// the pieces of the chunks before them are kept. Files whose size is still being worked out
// (a size rule waiting for later blocks) are saved waiting; the data they
// wait for may have been read already, so the chunks from the first sector
// any of them waits for are saved as processed-but-to-be-read-again, with
// none of their hits (the files that begin there are found again).
bool SaveScanState(DiskScan& scan, SectorClassifier& classifier, const SavedDevice& device, const std::string& path,
                   std::string& error, ScanSaveLayout* layout = nullptr, const AtomicWriteFaults& faults = {},
                   const VideoScanRun* video = nullptr);

// Moves saved into a scan that is starting (ScanPlugins::offerSavedScan):
// its chunk map, store, document details and records. resultsOnly: the
// scan goes no further than the save had come (only chunks to be read again
// are read), for opening a save's results. video: the camera-video pass
// of the scan, which goes on from the saved pieces (a save with pieces
// loads only into a pass of the same format).
SavedScanOutcome LoadScanState(DiskScan& scan, SectorClassifier& classifier, SavedScan& saved, bool resultsOnly,
                               VideoScanRun* video = nullptr);

// The pieces of set in the chunks before lba, their table links renumbered
// to the tables kept.
VideoPieceSet VideoPiecesBefore(const VideoPieceSet& set, u64 lba);

// The index entry of a save of device written to dataPath at when.
ScanSaveEntry MakeScanSaveEntry(const PartInfo& device, const SavedDevice& saved, std::span<const u8> chunkMap,
                                const std::string& dataPath, std::time_t when);

}  // namespace solvane
