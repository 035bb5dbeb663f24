/*
 * Keeps one mutex-guarded scan-parameter record for the process and applies the parameter dialog's
 * rules to it. PrepareScanParam fills the record from the selected device: defaults the first
 * time, and afterwards the stored options plus the stored priority range if that range still fits.
 * ShowScanParamDialog then passes the record to the dialog callback or stores it, and
 * CommitScanParam stores a final record and narrows the current device to its range. The text
 * helpers validate and parse the decimal edits, and ApplyScanParamForm turns a filled form into a
 * clamped record.
 */
#include "parsediskfile/scanparam.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "config/langtext.h"
#include "storage/bootlayout.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// Deep-scan defaults, and those of the deleted-file and recycle-bin modes
// (cluster-aligned starts on; "show all files" off and greyed).
constexpr std::array<u8, kScanOptionCount> kDeepDefaults = {0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1};
constexpr std::array<u8, kScanOptionCount> kFreeSpaceDefaults = {1, 2, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1};

constexpr std::size_t kMaxSectorTextChars = 12;
constexpr std::size_t kMinScanSizeChars = 5;  // at least 10000 sectors
constexpr unsigned kGibShift = 21;            // sectors per GiB = 2^21

// Every accessor below takes mutex before touching param or either flag.
struct ParamStore {
  std::mutex mutex;
  ScanParam param;
  u32 set = 0;
  u32 dialogOn = 0;
};

ParamStore& Store() {
  static ParamStore store;
  return store;
}

u64 ParseSectors(std::string_view text) {
  u64 value = 0;
  for (char c : text) value = value * 10 + static_cast<u64>(c - '0');  // 12 digits cannot overflow
  return value;
}

ParamMessage Key(const char* key) { return ParamMessage{key, {}}; }
ParamMessage Literal(const char16_t* text) { return ParamMessage{{}, text}; }

}  // namespace

std::array<u8, kScanOptionCount> DefaultScanOptions(ScanMode mode) {
  return IsFreeSpaceMode(mode) ? kFreeSpaceDefaults : kDeepDefaults;
}

ScanParam GetScanParam() {
  std::lock_guard lock(Store().mutex);
  return Store().param;
}

void SetScanParam(const ScanParam& param) {
  std::lock_guard lock(Store().mutex);
  Store().param = param;
  Store().set = 1;
}

u32 ScanParamSet() {
  std::lock_guard lock(Store().mutex);
  return Store().set;
}

void ResetScanParamForTesting() {
  std::lock_guard lock(Store().mutex);
  Store().param = ScanParam{};
  Store().set = 0;
}

u32 ScanParamDialogOn() {
  std::lock_guard lock(Store().mutex);
  return Store().dialogOn;
}

void SetScanParamDialogOn(u32 on) {
  std::lock_guard lock(Store().mutex);
  Store().dialogOn = on;
}

// Uses the store directly under a single lock, since GetScanParam and SetScanParam would lock the
// same non-recursive mutex again.
ScanParam PrepareScanParam(const PartInfo& device, ScanMode mode) {
  std::lock_guard lock(Store().mutex);
  ParamStore& store = Store();
  const u64 start = device.StartLba;
  const u64 end = device.StartLba + device.SectorCount;
  if (store.set == 1) {
    ScanParam param = store.param;
    param.ScanStartLba = start;
    param.ScanSectors = device.SectorCount;
    // Example: device start 100 and 1000 sectors give end 1100. A stored range at 1050 of 100
    // sectors fails because 100 exceeds 1100 - 1050, so it becomes 100 with 0 sectors. The earlier
    // test PrioStartLba <= end keeps that subtraction from wrapping.
    const bool prioInside =
        param.PrioStartLba >= start && param.PrioStartLba <= end && param.PrioSectors <= end - param.PrioStartLba;
    if (!prioInside) {
      param.PrioStartLba = start;
      param.PrioSectors = 0;
    }
    // The stored record keeps its old range; only this returned copy carries the device's range.
    return param;
  }
  ScanParam param;
  param.ScanStartLba = start;
  param.ScanSectors = device.SectorCount;
  param.PrioStartLba = start;
  param.PrioSectors = 0;
  param.Options = DefaultScanOptions(mode);
  store.param = param;
  store.set = 1;
  return param;
}

void CommitScanParam(const ScanParam& param) {
  SetScanParam(param);
  PartInfo device = CurrDevice();
  device.StartLba = param.ScanStartLba;
  device.SectorCount = param.ScanSectors;
  SetCurrDevice(device);
}

bool ShowScanParamDialog(const PartInfo& device, ScanMode mode, ScanParamDialog runDialog) {
  ScanParam param = PrepareScanParam(device, mode);
  // On this path the callback's answer is returned, and this function stores nothing further
  // itself.
  if (ScanParamDialogOn() != 0 && runDialog != nullptr) return runDialog(param);
  SetScanParam(param);
  return true;
}

std::u16string ParamMessage::Text() const { return key.empty() ? literal : GetLangText(key); }

// Empty text passes and later parses to 0; the scan size adds its own length minimum in
// ApplyScanParamForm.
bool IsValidSectorText(std::string_view text) {
  return text.size() <= kMaxSectorTextChars &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string GibLabelText(std::string_view text) {
  // Example: "4194304" shifted right by 21 gives 2, so "2(GB)"; "999" has three characters and
  // gives "0(GB)".
  if (text.size() <= 3 || !IsValidSectorText(text)) return "0(GB)";
  return std::to_string(static_cast<u32>(ParseSectors(text) >> kGibShift)) + "(GB)";
}

std::optional<ParamMessage> EditMessage(ParamEdit edit, std::string_view text) {
  if (IsValidSectorText(text)) return std::nullopt;
  switch (edit) {
    case ParamEdit::kScanStart: return Key("ScanLbaErr");
    case ParamEdit::kScanSize: return Key("ScanRangeErr");
    case ParamEdit::kPrioStart: return Literal(u"优先扫描地址输入不合法!");
    case ParamEdit::kPrioSize: return Literal(u"优先扫描范围输入不合法!");
  }
  return std::nullopt;
}

ScanParamForm FormFromParam(const ScanParam& param) {
  ScanParamForm form;
  form.scanStart = std::to_string(param.ScanStartLba);
  form.scanSize = std::to_string(param.ScanSectors);
  form.prioStart = std::to_string(param.PrioStartLba);
  form.prioSize = std::to_string(param.PrioSectors);
  // Only bit 0 sets the box, so a locked 3 shows ticked and a locked 2 shows unticked.
  for (int i = 0; i < kScanOptionCount; ++i) form.checked[i] = (param.Options[i] & 1) != 0;
  return form;
}

ScanParamOutcome ApplyScanParamForm(const ScanParam& stored, const ScanParamForm& form) {
  ScanParamOutcome out;
  if (!IsValidSectorText(form.scanStart)) {
    out.message = Key("ScanLbaErr");
    return out;
  }
  if (!IsValidSectorText(form.scanSize) || form.scanSize.size() < kMinScanSizeChars) {
    out.message = Key("ScanSizeErr");
    return out;
  }
  if (!IsValidSectorText(form.prioStart)) {
    out.message = Literal(u"优先扫描起始地址不合法!");
    return out;
  }
  if (!IsValidSectorText(form.prioSize)) {
    out.message = Literal(u"优先扫描大小不合法!");
    return out;
  }

  ScanParam p = stored;
  p.ScanStartLba = ParseSectors(form.scanStart);
  p.ScanSectors = ParseSectors(form.scanSize);
  p.PrioStartLba = ParseSectors(form.prioStart);
  p.PrioSectors = ParseSectors(form.prioSize);
  const u64 scanEnd = p.ScanEndLba();
  // Clamps the priority range into the scan range: scan start 100 with size 1000 (end 1100) turns
  // priority 50 with size 2000 into 100 with 1000. Capping the start at the end before the size
  // line keeps that subtraction from wrapping.
  if (p.PrioStartLba < p.ScanStartLba) p.PrioStartLba = p.ScanStartLba;
  if (p.PrioStartLba > scanEnd) p.PrioStartLba = scanEnd;
  if (p.PrioStartLba + p.PrioSectors > scanEnd) p.PrioSectors = scanEnd - p.PrioStartLba;

  // p started as a copy of stored, so every byte skipped here keeps its stored value.
  for (int i = 0; i < kScanOptionCount; ++i) {
    const u8 ticked = form.checked[i] ? 1 : 0;
    if (i <= kOptExactOffice) {
      if (stored.Options[i] < 2) p.Options[i] = ticked;
    } else if (i <= kOptShowWhileScanning) {
      p.Options[i] = ticked;
    }
  }
  out.ok = true;
  out.param = p;
  return out;
}

ScanMode AdjustScanMode(const PartInfo& device, ScanMode mode) {
  // An image file keeps its mode: it is scanned like the disk (or volume) it
  // copies, so a deleted-files scan of an image lists its volumes' deleted
  // files as on the disk itself.
  if (device.DevKind == DeviceKind::kVolume && IsFreeSpaceMode(mode)) {
    // Only volumes in a free-space mode reach this switch. A zero cluster byte in the boot sector
    // sends the four listed FAT/NTFS kinds and exFAT to a deep scan, and the remaining kinds
    // always go there.
    switch (device.FsKind) {
      case FileSystemKind::kNtfs:
      case FileSystemKind::kFat12:
      case FileSystemKind::kFat16:
      case FileSystemKind::kFat32:
        return device.BootSector[bootsec::kSectorsPerCluster] == 0 ? ScanMode::kDeepScan : mode;
      case FileSystemKind::kExfat: return device.BootSector[exfatboot::kClusterShift] == 0 ? ScanMode::kDeepScan : mode;
      case FileSystemKind::kNone:
      case FileSystemKind::kViewTable:
      case FileSystemKind::kCarved:
      case FileSystemKind::kRebuiltFat32:
      case FileSystemKind::kRebuiltExfat: return ScanMode::kDeepScan;
    }
  }
  return mode;
}

}  // namespace solvane
