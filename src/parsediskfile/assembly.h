// The end of a deep scan: the hits the classifier stored become what the
// catalogue shows. The carved-files volume (kind 14, slot 3 of the volume
// list) gathers every file found by its signature, one folder per file type;
// the structures found (partition tables, boot sectors, NTFS records, FAT
// and exFAT directory sectors) are kept and counted for the rebuild of
// partitions, volumes and directories.
//
// The steps, in the order the worker runs them after reading has finished:
//
//   hits = store.CollectHits(...)          // chunk order, ascending LBA
//   drop hits outside the scan's scope     // free-space modes only
//   FilterHitsByOptions(hits, param)       // types and file systems switched off
//   DropNestedHits(hits, rangeEnd)         // copies inside a file of known size
//   FillHitSizes(hits, rangeEnd)           // files without a size rule
//   TrimToMarkedEnds(hits, device)         // ... cut where their content ends
//   partitions.HandFileTagFinded(...)      // partitions from boot sectors and
//                                          // tables, and the visible volumes
//   PairIndxWithCarved(...)                // NTFS index entries get the data of
//                                          // a carved file of their type and size
//   partitions.HandFileTagFinded(...)      // (listings take the paired entries)
//   BuildCarvedVolume(hits, carving, ...)  // files in
//   FileIndxItems(...)                     // the other paired entries, filed
//                                          // by parent folder (indxfiling.h)
//   PublishCarvedVolume(volume, list)      // slot 3
//   partitions.Publish(list)               // slots 4, 5, ...
//   the "OtherFile" volume of the entries  // when no NTFS listing took them
//
// When results are shown while scanning, the carved-files volume takes slot
// 3 as the scan begins, and the visible volumes and the partitions found
// while scanning follow it at once (partrebuild.h).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/carving/session.h"
#include "parsediskfile/partrebuild.h"
#include "storage/partinfo.h"

namespace solvane {

class DiskScan;
class SectorClassifier;
class VolumeList;
struct ScanPlugins;

// A carved file without a size gets the distance to the next hit, at most
// this many sectors (1800 MiB).
inline constexpr u64 kMaxGapSectors = 3686400;

// What one assembly did, for the log and the tests.
struct AssemblyCounts {
  u32 collected = 0;              // hits taken from the store
  u32 outOfScope = 0;             // dropped: outside the range or off a cluster boundary (free-space modes)
  u32 filtered = 0;               // dropped by the scan's options
  u32 fileHits = 0;               // hits of file types (36..176) after filtering
  u32 gapSized = 0;               // files that took the distance to the next hit as their size
  u32 markedEnds = 0;             // ... and were then cut where their content ends
  u32 nested = 0;                 // embedded copies that lie inside a file of their type
  u32 carvedFiles = 0;            // found files made in the carved-files volume
  u32 indxItems = 0;              // distinct NTFS index entries of files taken from index records
  u32 indxPaired = 0;             // ... paired with a file found by its content
  u32 indxFiled = 0;              // ... filed by their parent folder (the rest went to listings)
  u32 structures = 0;             // structure hits (above 219) kept
  std::array<u32, 256> byKind{};  // structure hits by kind
};

// Gives each file hit (type below 177) of size 0 the distance in bytes to
// the next hit that is not a video piece or other in-between kind
// (177..220), or to endLba when there is none (the last file of a scan ends
// at most where the scanned range does); a distance beyond kMaxGapSectors
// gives kMaxGapSectors sectors, an end at or before the hit gives 0. hits
// must be in ascending LBA order. Answers how many sizes were set.
u32 FillHitSizes(std::vector<SignatureHit>& hits, u64 endLba);

// Drops the embedded copies: a valid hit lying wholly inside an earlier hit
// of the same type whose exact size is known (a valid result with a size,
// ending by endLba) is removed from the list: a thumbnail inside its photo.
// A hit outside every such extent always stays. hits must be in ascending
// LBA order. Answers how many were removed.
u32 DropNestedHits(std::vector<SignatureHit>& hits, u64 endLba);

// Files sized by the distance to the next hit whose content marks its end
// (PDF, text files) are cut there; read gives the device's bytes from an
// absolute byte offset. Such a file becomes valid (its size is exact).
// Answers how many were cut.
u32 TrimToMarkedEnds(std::vector<SignatureHit>& hits,
                     const std::function<std::size_t(u64 byteOffset, std::span<u8> into)>& read);

// A carved-files volume for the scanned device: kind 14, its label the
// language text "FindFile", the device's path and range (the files' sectors
// are absolute), root and lost-files folders, ids from 233 on free.
PartInfo MakeCarvedVolume(const PartInfo& device);

// Adds a found file for every file hit that makes one (through carving's
// hit-to-found-file step), then marks a class folder with no live child as
// deleted. Answers the number of files added.
u32 BuildCarvedVolume(const std::vector<SignatureHit>& hits, CarveSession& carving, PartInfo& volume);

// Prunes and counts the carved-files volume and puts it into slot 3 of list.
// A list that does not hold exactly the three view skeletons is reset first
// (results of an earlier scan go), unless slot 3 already shows this very
// volume (listed while scanning), which is then only recounted. The volume is
// published even when it holds no file, so the volumes after it keep their
// slots. False when it could not be placed.
bool PublishCarvedVolume(PartInfo& volume, VolumeList& list);

// The assemble and publish plug-ins of one classifier.
class ScanAssembly {
 public:
  explicit ScanAssembly(std::shared_ptr<SectorClassifier> classifier);

  // ScanPlugins::assemble. True when there is something to publish (the
  // carved-files volume is always made).
  bool Assemble(DiskScan& scan);
  // ScanPlugins::publish.
  void Publish(DiskScan& scan);
  // ScanPlugins::addVisibleVolumes: the carved-files volume takes its slot,
  // the volumes the range already shows follow.
  void AddVisibleVolumes(DiskScan& scan);

  // The partitions of the scan (found while scanning and at its end).
  PartitionRebuild& Partitions() { return partitions_; }
  const PartitionRebuild& Partitions() const { return partitions_; }

  // After Assemble: the carved-files volume and the structure hits, in LBA
  // order, for the rebuild steps; and the counts.
  const PartInfo& CarvedVolume() const { return carved_; }
  // The volume of the index-entry files no listing took (no file table when
  // there was none), until Publish hands it on.
  const PartInfo& IndxVolume() const { return indxVolume_; }
  const std::vector<SignatureHit>& Structures() const { return structures_; }
  const AssemblyCounts& Counts() const { return counts_; }

 private:
  // A scan begins (the classifier's hook).
  void BeginScan(DiskScan& scan);
  // The catalogue with the carved-files volume in slot 3, published the
  // first time it is asked for in a scan; null when slot 3 cannot be had.
  VolumeList* LiveCatalogue(DiskScan& scan);

  std::shared_ptr<SectorClassifier> classifier_;
  PartitionRebuild partitions_;
  std::mutex liveMutex_;
  bool carvedLive_ = false;  // carved_ was published when the scan began
  PartInfo carved_;
  PartInfo indxVolume_;
  std::vector<SignatureHit> structures_;
  AssemblyCounts counts_;
};

// Installs the deep-scan classifier and its assembly into plugins (the other
// plug-ins stay as they are). Answers the assembly, whose results a caller
// may read after a scan.
std::shared_ptr<ScanAssembly> InstallDeepScanPlugins(ScanPlugins& plugins);

// The assembly of the process's own scan plug-ins (installed at start), for
// the front ends that show what a scan rebuilt; null until one is set.
void SetDeepScanAssembly(std::shared_ptr<ScanAssembly> assembly);
std::shared_ptr<ScanAssembly> GetDeepScanAssembly();

}  // namespace solvane
