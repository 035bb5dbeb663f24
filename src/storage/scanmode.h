// The recovery modes: what the user chose to do, set by the mode menu (or
// the command line) and read by the device panel, the scan and the listing.
// The numbers are the modes' codes as saved scans and settings store them;
// they never change.
#pragma once

#include <optional>

#include "base/bytes.h"

namespace solvane {

enum class ScanMode : u32 {
  kDeepScan = 1,
  kDeletedFiles = 2,
  kFormatted = 3,
  kUsbCard = 4,
  kRecycleBin = 5,
  kLostPartitions = 6,
  kRecycleListing = 8,  // set by the device page when the recycle bins are chosen
  kCameraVideo = 9,
  kBootDisk = 10,
  kImaging = 11,
};

constexpr u32 ScanModeCode(ScanMode mode) { return static_cast<u32>(mode); }

// The mode a stored code names; nothing for a code no mode has.
constexpr std::optional<ScanMode> ScanModeFromCode(u32 code) {
  switch (static_cast<ScanMode>(code)) {
    case ScanMode::kDeepScan:
    case ScanMode::kDeletedFiles:
    case ScanMode::kFormatted:
    case ScanMode::kUsbCard:
    case ScanMode::kRecycleBin:
    case ScanMode::kLostPartitions:
    case ScanMode::kRecycleListing:
    case ScanMode::kCameraVideo:
    case ScanMode::kBootDisk:
    case ScanMode::kImaging: return static_cast<ScanMode>(code);
  }
  return std::nullopt;
}

// Modes that scan only the chunks holding free clusters of a volume.
constexpr bool IsFreeSpaceMode(ScanMode mode) {
  return mode == ScanMode::kDeletedFiles || mode == ScanMode::kRecycleBin;
}

}  // namespace solvane
