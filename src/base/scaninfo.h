// The status mailbox through which every long job reports to the front end.
// One fixed-size record: a u32 phase code (0 = empty), a reserved u32 (0),
// then the fields of that phase. A producer copies a whole snapshot in only
// while the mailbox is empty; the window that polls it copies it out and
// empties it, so a snapshot posted while the previous one is unread is
// dropped rather than queued.
#pragma once

#include <array>
#include <mutex>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

inline constexpr std::size_t kScanInfoBytes = 4096;

struct ScanInfo {
  std::array<u8, kScanInfoBytes> bytes{};

  u32 Phase() const { return ByteView(bytes.data(), bytes.size()).U32(0); }
  void SetPhase(u32 phase) {
    PutU32(bytes, 0, phase);
    PutU32(bytes, 4, 0);
  }
  ByteView Fields() const { return ByteView(bytes.data(), bytes.size()).Sub(8); }
  std::span<u8> MutableFields() { return std::span<u8>(bytes).subspan(8); }
};

// Writes text as zero-terminated UTF-16LE into at most maxUnits units.
void PutUtf16(std::span<u8> out, std::size_t offset, std::u16string_view text, std::size_t maxUnits);

class ScanInfoMailbox {
 public:
  // Copies the snapshot in when the mailbox is empty; false when dropped.
  bool Post(const ScanInfo& snapshot);
  // Copies the snapshot out and empties the mailbox; false when empty.
  bool Take(ScanInfo& out);
  void Clear();

 private:
  std::mutex mutex_;
  ScanInfo current_;
};

// The process's one mailbox.
ScanInfoMailbox& GlobalScanInfo();

}  // namespace solvane
