// The scan parameters: the sector range of the selected device that a scan
// covers, a priority range read before the rest, and twelve option bytes.
// One record lives for the whole program run; it is prepared on the
// interface thread before a scan starts and only read while a scan runs.
//
// The rules of the parameter dialog (text validation, the GiB labels, the
// checks and clamping on OK) are plain functions here, so the Qt dialog and
// the command line apply the same ones.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "storage/partinfo.h"
#include "storage/scanmode.h"

namespace solvane {

// Option bytes. Bit 0 is the option; a value above 1 marks an option the
// user cannot change (shown greyed), which keeps its bit 0 as stored.
enum ScanOption : int {
  kOptClusterAligned = 0,  // file starts lie on cluster boundaries (the free-space modes)
  kOptShowAllFiles = 1,
  kOptAnalyseFat = 2,
  kOptAnalyseNtfs = 3,
  kOptAnalyseExfat = 4,
  kOptAnalyseGpt = 5,
  kOptRereadFailed = 6,
  kOptExactOffice = 7,
  kOptFixFileNames = 8,
  kOptRemoveDuplicates = 9,
  kOptShowWhileScanning = 10,
  kOptSmartScan = 11,
};
inline constexpr int kScanOptionCount = 12;

struct ScanParam {
  u64 ScanStartLba = 0;
  u64 ScanSectors = 0;
  u64 PrioStartLba = 0;
  u64 PrioSectors = 0;  // 0: no priority range
  std::array<u8, kScanOptionCount> Options{};

  bool On(ScanOption option) const { return (Options[option] & 1) != 0; }
  bool Locked(ScanOption option) const { return Options[option] > 1; }
  u64 ScanEndLba() const { return ScanStartLba + ScanSectors; }
  bool operator==(const ScanParam&) const = default;
};

// The option defaults: deep-scan defaults, or those of the free-space modes.
std::array<u8, kScanOptionCount> DefaultScanOptions(ScanMode mode);

// The process-wide record and its flags.
ScanParam GetScanParam();
void SetScanParam(const ScanParam& param);
// 1 once a record has been prepared; never cleared (tests may reset it).
u32 ScanParamSet();
void ResetScanParamForTesting();
// The device page's "EnableScanParamSet" choice.
u32 ScanParamDialogOn();
void SetScanParamDialogOn(u32 on);

// Prepares the record for a scan of device in mode: the device's range, the
// stored priority range when it still lies inside it, the stored options (or
// the defaults the first time). The first preparation stores the record and
// sets ScanParamSet. Returns the prepared record.
ScanParam PrepareScanParam(const PartInfo& device, ScanMode mode);

// Stores param as the process-wide record, sets ScanParamSet, and makes the
// current device's range the scan range (SetCurrDevice with a copy of
// CurrDevice whose StartLba and SectorCount are the scan range).
void CommitScanParam(const ScanParam& param);

// Prepares, then runs the dialog when the device page asks for it
// (runDialog answers false on Cancel, which changes nothing), or stores the
// prepared record directly. False when the dialog was cancelled.
using ScanParamDialog = bool (*)(ScanParam& param);
bool ShowScanParamDialog(const PartInfo& device, ScanMode mode, ScanParamDialog runDialog);

// ---------------------------------------------------------------------------
// The parameter dialog's rules.

enum class ParamEdit { kScanStart, kScanSize, kPrioStart, kPrioSize };

// A message the dialog shows: a language key, or a literal text when the key
// is empty.
struct ParamMessage {
  std::string key;
  std::u16string literal;
  std::u16string Text() const;  // the key's language text, or the literal
  bool operator==(const ParamMessage&) const = default;
};

// Valid edit text: at most 12 characters, each a digit.
bool IsValidSectorText(std::string_view text);
// The label beside an edit: the sector count in whole GiB, "%u(GB)", and
// "0(GB)" while the text has at most three characters.
std::string GibLabelText(std::string_view text);
// The message for an edit whose text is invalid (nothing for valid text).
std::optional<ParamMessage> EditMessage(ParamEdit edit, std::string_view text);

// What the dialog holds when OK is pressed: the four edits and the
// checkboxes (one per option, true when ticked).
struct ScanParamForm {
  std::string scanStart;
  std::string scanSize;
  std::string prioStart;
  std::string prioSize;
  std::array<bool, kScanOptionCount> checked{};
};
// The form a stored record opens the dialog with.
ScanParamForm FormFromParam(const ScanParam& param);

struct ScanParamOutcome {
  bool ok = false;
  ParamMessage message;  // when not ok: the first check that failed
  ScanParam param;       // when ok: the record to store
};
// The OK button: checks the texts in order, parses them, clamps the priority
// range into the scan range and takes the options over (bytes 0-7 only
// where the stored byte is below 2, bytes 8-10 always, byte 11 never).
ScanParamOutcome ApplyScanParamForm(const ScanParam& stored, const ScanParamForm& form);

// The mode a start on device really runs: a mounted volume in the free-space
// modes runs a deep scan when its file system is none of NTFS, FAT16, FAT32
// and exFAT or its boot sector's cluster-size byte is 0. An image file is
// not lowered to a deep scan: it keeps the mode, as the disk it copies would.
ScanMode AdjustScanMode(const PartInfo& device, ScanMode mode);

}  // namespace solvane
