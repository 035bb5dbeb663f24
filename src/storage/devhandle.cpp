/*
 * Opens devices, image files and partitions as DevHandle sources and reads sectors from them,
 * keeping process-wide state in function-local statics. That state is the read statistics and
 * timeouts in ReadState, the current device record and the reconnect prompt, the last two each
 * behind its own mutex. SetCurrDevice records the device and picks how many sectors each request
 * carries. ReadDevSector splits a read into requests of that size under one lock and zero-fills
 * whatever did not arrive. ReadDevSectorRetry and OpenPartDevRetry wrap the plain calls; when the
 * device has gone, or a USB open failed, they ask the reconnect prompt and try again until it
 * declines.
 */
#include "storage/devhandle.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/devices.h"
#include "platform/source.h"

namespace solvane {

namespace {

// One lock shared by every handle: ReadDevSector holds it for the whole call, so reads from
// different threads never overlap.
std::mutex& ReadLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& CurrDeviceLock() {
  static std::mutex lock;
  return lock;
}

PartInfo& CurrDeviceRecord() {
  static PartInfo record;
  return record;
}

std::mutex& PromptLock() {
  static std::mutex lock;
  return lock;
}

// Callers copy the prompt under PromptLock and call the copy after releasing the lock, so a prompt
// that waits on the user or calls SetReconnectPrompt neither holds nor deadlocks on it.
ReconnectPrompt& Prompt() {
  static ReconnectPrompt prompt;
  return prompt;
}

// On failure the handle is cleared and the source's error is stored in LastReadError.
bool OpenPath(const std::string& path, DevHandle& dev) {
  platform::OpenResult opened = platform::OpenSource(path);
  if (!opened.source) {
    dev.handle.reset();
    GetReadState().LastReadError = opened.error;
    return false;
  }
  dev.handle = std::move(opened.source);
  return true;
}

}  // namespace

ReadState& GetReadState() {
  static ReadState state;
  return state;
}

bool OpenDevFile(const std::string& path, DevHandle& dev) {
  if (!OpenPath(path, dev)) return false;
  dev.name = ToUtf16(path);
  dev.path = path;
  dev.abandoned = 0;
  dev.sizeBytes = GetDevSize(dev);
  // A size below one sector leaves nothing readable; lastLba 0 with an empty
  // source still fails every read through the source itself.
  dev.lastLba = dev.sizeBytes >= kSectorBytes ? dev.sizeBytes / kSectorBytes - 1 : 0;
  return true;
}

// The last LBA a part may read is its own end, widened to the device's last sector when DevSectors
// reaches further, then capped by the size the source reports. For example, StartLba 2048 with
// 1000 sectors gives 3047; DevSectors 10000 widens it to 9999; a source of 5000 sectors cuts it to
// 4999.
u64 PartLastLba(const PartInfo& part, u64 reportedBytes) {
  u64 last = part.SectorCount > 0 ? part.StartLba + part.SectorCount - 1 : part.StartLba;
  if (part.DevSectors > 0 && last < part.DevSectors - 1) last = part.DevSectors - 1;
  // An unknown size overrides both values above, but a reported size of at least one sector still
  // caps it on the next line.
  if (part.SectorCount == kUnknownSize) last = kUnknownSize - 1;
  if (reportedBytes >= kSectorBytes && last > reportedBytes / kSectorBytes - 1) last = reportedBytes / kSectorBytes - 1;
  return last;
}

bool OpenPartDev(const PartInfo& part, DevHandle& dev) {
  if (!OpenPath(part.DevicePath, dev)) return false;
  dev.name = part.DisplayName;
  dev.path = part.DevicePath;
  dev.abandoned = 0;
  dev.sizeBytes = GetDevSize(dev);
  dev.lastLba = PartLastLba(part, dev.sizeBytes);
  return true;
}

bool OpenPartDevRetry(const PartInfo& part, DevHandle& dev) {
  for (;;) {
    if (OpenPartDev(part, dev)) return true;
    // Only USB parts prompt; any other failure ends the call at once.
    if (!part.IsUsb) return false;
    // The prompt names the current device record, not part.
    const std::u16string deviceName = CurrDevice().DisplayName;
    ReconnectPrompt prompt;
    {
      std::lock_guard lock(PromptLock());
      prompt = Prompt();
    }
    // The loop repeats until the open succeeds or the prompt is missing or declines.
    if (!prompt || !prompt(deviceName)) return false;
  }
}

void CloseDev(DevHandle& dev) { dev.handle.reset(); }

u64 GetDevSize(const DevHandle& dev) { return dev.handle ? dev.handle->SizeBytes() : 0; }

u64 GetVolumeFreeBytes(const std::string& path) {
  auto space = platform::FileSystemSpace(path);
  return space ? space->freeBytes : 0;
}

bool GetDevModel(const DevHandle& dev, std::u16string& model) {
  if (!dev.handle || !dev.handle->IsBlockDevice()) return false;
  auto desc = platform::DescribeBlockDevice(dev.path);
  if (!desc || desc->model.empty()) return false;
  model = ToUtf16(desc->model.substr(0, 4095));
  return true;
}

bool IsUsbDev(const DevHandle& dev) {
  if (!dev.handle || !dev.handle->IsBlockDevice()) return false;
  auto desc = platform::DescribeBlockDevice(dev.path);
  return desc && desc->usb;
}

bool ReadDevSector(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count) {
  const u64 wanted = static_cast<u64>(count) * kSectorBytes;
  // A buffer that is too small is refused before anything is written into it.
  if (buffer.size() < wanted) return false;
  // Addresses at or past kUnknownSize read as zeros and count as success, without touching the
  // device or the statistics.
  if (lba >= kUnknownSize) {
    std::memset(buffer.data(), 0, wanted);
    return true;
  }
  ReadState& st = GetReadState();
  std::lock_guard lock(ReadLock());
  // Whatever does not arrive reads as zeros. Rather than clearing the whole
  // buffer before every read (a second pass over 8 MiB per scan block), only
  // the bytes that no request filled are cleared.
  if (!dev.handle || lba > dev.lastLba || count == 0) {
    std::memset(buffer.data(), 0, wanted);
    return false;
  }
  // A read that crosses the end is shortened: with lastLba 999, lba 990 and count 32, only 10
  // sectors are read. The other 22 are zeroed below and the call still succeeds. The statistics
  // compare this shortened count with kScanBlockSectors.
  if (lba + count - 1 > dev.lastLba) count = static_cast<u32>(dev.lastLba - lba + 1);

  const u32 perRead = std::max<u32>(1, st.SectorsPerRead.load());
  bool ok = true;
  std::size_t filled = 0;  // bytes from the start of the buffer that hold data
  for (u32 done = 0; done < count;) {
    const u32 n = std::min(perRead, count - done);
    const std::size_t bytes = static_cast<std::size_t>(n) * kSectorBytes;
    // Requests under 0x20000 bytes get the small timeout; both timeouts are read again for each
    // request.
    const int timeoutMs = bytes < 0x20000 ? st.SmallTimeoutMs.load() : st.LargeTimeoutMs.load();
    std::span<u8> into = buffer.subspan(static_cast<std::size_t>(done) * kSectorBytes, bytes);
    platform::ReadResult r = dev.handle->Read((lba + done) * kSectorBytes, into, std::chrono::milliseconds(timeoutMs));
    if (!r.ok || r.bytes != bytes) {
      // A short transfer keeps what arrived.
      filled += std::min(r.bytes, bytes);
      // A failure without an error code is stored as EIO, so LastReadError is non-zero after any
      // failed request.
      st.LastReadError = r.error != 0 ? r.error : EIO;
      st.ReadErrorSeen = 1;
      ok = false;
      // The first failed request ends the call; later chunks are not tried and read as zeros.
      break;
    }
    filled += bytes;
    done += n;
  }
  std::memset(buffer.data() + filled, 0, wanted - filled);

  // Reads are not counted while LastReadError holds a device-gone error; only failed reads and
  // failed opens write that field.
  if (!platform::IsDeviceGoneError(st.LastReadError)) {
    if (count == kScanBlockSectors) {
      ++st.ScanBlockReads;
      if (!ok) ++st.ScanBlockFails;
    } else {
      ++st.OtherReads;
      if (!ok) ++st.OtherFails;
    }
  }
  return ok;
}

bool ReadDevSectorRetry(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count) {
  // Once a prompt has been declined, every later call fails at once until OpenDevFile or
  // OpenPartDev reopens the handle.
  if (dev.abandoned) return false;
  for (;;) {
    if (ReadDevSector(dev, buffer, lba, count)) return true;
    // Only a device-gone error leads to the prompt; every other failure returns false at once.
    if (!platform::IsDeviceGoneError(GetReadState().LastReadError)) return false;
    // Copied once, so every reopen in this loop uses the same record even if SetCurrDevice
    // replaces it meanwhile.
    const PartInfo current = CurrDevice();
    for (;;) {
      ReconnectPrompt prompt;
      {
        std::lock_guard lock(PromptLock());
        prompt = Prompt();
      }
      if (!prompt || !prompt(current.DisplayName)) {
        dev.abandoned = 1;
        return false;
      }
      CloseDev(dev);
      // A failed reopen asks again; a successful one retries the whole read from lba.
      if (OpenPartDev(current, dev)) break;
    }
  }
}

bool ReadDevSectorSkipUsbc(DevHandle& dev, std::span<u8> buffer, u64 lba, u32 count) {
  const bool ok = ReadDevSector(dev, buffer, lba, count);
  // The test looks at the buffer whether or not the read succeeded. On a match it reads again from
  // the next sector with the same count and returns only that second result.
  if (buffer.size() >= 4 && std::memcmp(buffer.data(), "USBC", 4) == 0) {
    return ReadDevSector(dev, buffer, lba + 1, count);
  }
  return ok;
}

bool IsUsbcSector(DevHandle& dev, u64 lba) {
  std::array<u8, kSectorBytes> sector{};
  // False both when the read fails and when the sector does not begin with those four bytes.
  return ReadDevSector(dev, sector, lba, 1) && std::memcmp(sector.data(), "USBC", 4) == 0;
}

void SetReconnectPrompt(ReconnectPrompt prompt) {
  std::lock_guard lock(PromptLock());
  Prompt() = std::move(prompt);
}

void SetCurrDevice(const PartInfo& part, bool imagingMode) {
  {
    std::lock_guard lock(CurrDeviceLock());
    CurrDeviceRecord() = part;
  }
  // Sectors per request are 64 in imaging mode, 256 for USB devices below 0x11800000 sectors, and
  // 2048 otherwise. ReadDevSector loads this value on each call, so the choice applies from the
  // next read on.
  u32 perRead = 2048;
  if (imagingMode) {
    perRead = 64;
  } else if (part.IsUsb && part.DevSectors < 0x11800000ULL) {
    perRead = 256;
  }
  GetReadState().SectorsPerRead = perRead;
}

// Returns a copy taken under the lock, so the caller keeps one whole record while another thread
// replaces it.
PartInfo CurrDevice() {
  std::lock_guard lock(CurrDeviceLock());
  return CurrDeviceRecord();
}

}  // namespace solvane
