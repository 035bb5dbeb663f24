// Opening disks, volumes and image files read-only, and reading 512-byte
// sectors by absolute LBA with time-outs, one request in flight at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "storage/partinfo.h"

namespace solvane {

namespace platform {
class Source;
}

struct DevHandle {
  std::shared_ptr<platform::Source> handle;  // shared by copies
  std::u16string name;
  std::string path;
  u64 lastLba = 0;
  u64 sizeBytes = 0;
  u32 abandoned = 0;

  bool IsOpen() const { return handle != nullptr; }
};

// Process-wide read state.
struct ReadState {
  std::atomic<u32> SectorsPerRead{256};
  std::atomic<int> LastReadError{0};  // errno of the latest failed transfer
  std::atomic<u32> ReadErrorSeen{0};
  std::atomic<u32> ScanBlockReads{0};
  std::atomic<u32> ScanBlockFails{0};
  std::atomic<u32> OtherReads{0};
  std::atomic<u32> OtherFails{0};
  // Request time-outs: below 128 KiB, and from 128 KiB up.
  std::atomic<int> SmallTimeoutMs{4000};
  std::atomic<int> LargeTimeoutMs{8000};
};
ReadState& GetReadState();

inline constexpr u32 kScanBlockSectors = 16384;

bool OpenDevFile(const std::string& path, DevHandle& dev);
bool OpenPartDev(const PartInfo& part, DevHandle& dev);
bool OpenPartDevRetry(const PartInfo& part, DevHandle& dev);
void CloseDev(DevHandle& dev);
u64 GetDevSize(const DevHandle& dev);
// Free bytes of the file system that holds path (0 on failure).
u64 GetVolumeFreeBytes(const std::string& path);
bool GetDevModel(const DevHandle& dev, std::u16string& model);
bool IsUsbDev(const DevHandle& dev);

// Reads count sectors at lba into buffer (which must hold count * 512 bytes).
// The buffer is zero-filled first, so whatever did not arrive reads as zeros.
bool ReadDevSector(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count);
// As ReadDevSector; when the device went away, asks the user to reconnect it.
bool ReadDevSectorRetry(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count);
// As ReadDevSector; a result that begins "USBC" (a USB command wrapper
// returned in place of data) is read again one sector later.
bool ReadDevSectorSkipUsbc(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count);
bool IsUsbcSector(DevHandle& dev, u64 lba);

// The reconnect prompt: asks the user to reconnect the device named
// deviceName, with "Retry" and "Cancel"; true for Retry. The front end words
// the question. Without a front end that installed one, the answer is Cancel.
using ReconnectPrompt = std::function<bool(const std::u16string& deviceName)>;
void SetReconnectPrompt(ReconnectPrompt prompt);

// The selected source; retrying code re-opens a lost device from it.
void SetCurrDevice(const PartInfo& part, bool imagingMode = false);
PartInfo CurrDevice();

// lastLba of a PartInfo open, given the size the opened object reports.
u64 PartLastLba(const PartInfo& part, u64 reportedBytes);

}  // namespace solvane
