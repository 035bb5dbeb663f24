/*
 * Keeps one mutex-guarded status record that producers fill only while its phase is 0 and the
 * reader drains, plus a UTF-16 writer for its text fields.
 */
#include "base/scaninfo.h"

namespace solvane {

void PutUtf16(std::span<u8> out, std::size_t offset, std::u16string_view text, std::size_t maxUnits) {
  if (maxUnits == 0) return;
  // One unit is kept for the terminating 0, so maxUnits 4 with "hello" writes "hel" then 0.
  const std::size_t n = std::min(text.size(), maxUnits - 1);
  for (std::size_t i = 0; i < n; ++i) PutU16(out, offset + 2 * i, text[i]);
  PutU16(out, offset + 2 * n, 0);
}

bool ScanInfoMailbox::Post(const ScanInfo& snapshot) {
  std::lock_guard lock(mutex_);
  if (current_.Phase() != 0) return false;
  current_ = snapshot;
  return true;
}

bool ScanInfoMailbox::Take(ScanInfo& out) {
  std::lock_guard lock(mutex_);
  if (current_.Phase() == 0) return false;
  out = current_;
  current_.SetPhase(0);
  return true;
}

void ScanInfoMailbox::Clear() {
  std::lock_guard lock(mutex_);
  current_.SetPhase(0);
}

ScanInfoMailbox& GlobalScanInfo() {
  static ScanInfoMailbox mailbox;
  return mailbox;
}

}  // namespace solvane
