// Files that are replaced whole and never left half-written: the new
// content goes into a temporary file beside the old one, which is flushed to
// the disk and then renamed over it, and the folder is flushed too. Until the
// rename the old file is untouched; after it the new one is complete. A
// write that fails (or a process killed) at any byte leaves the old file.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// Writes through one 8 MiB buffer, flushed whenever it holds 4 MiB or more,
// and keeps a CRC-32 of everything written.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(int fd);
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  void Put(std::span<const u8> bytes);
  void PutU8(u8 v) { Put(std::span<const u8>(&v, 1)); }
  void PutU16(u16 v);
  void PutU32(u32 v);
  void PutU64(u64 v);
  // Writes what is buffered; false once any write failed.
  bool Flush();
  bool Ok() const { return ok_; }
  u64 Written() const { return written_; }  // bytes handed to Put so far
  u32 Crc() const { return crc_; }

  // Tests: the file takes only this many bytes, as if the disk filled up or
  // the process was killed there.
  void SetFailAfter(std::optional<u64> bytes) { failAfter_ = bytes; }

 private:
  int fd_;
  std::vector<u8> buffer_;
  std::size_t used_ = 0;
  u64 written_ = 0;
  u64 onDisk_ = 0;
  u32 crc_ = 0;
  bool ok_ = true;
  std::optional<u64> failAfter_;
};

struct AtomicWriteFaults {
  // The temporary file is cut short after this many bytes and the write
  // fails (the temporary file stays, as after a crash).
  std::optional<u64> failAfterBytes;
};

// Writes path through fill: a temporary file "path.part" in the same folder
// (mode 0600), fsync, rename over path, fsync of the folder. fill answers
// false to give up. False (with the reason in error) when anything failed;
// path then still holds what it held before.
bool WriteFileAtomically(const std::string& path, const std::function<bool(BufferedFileWriter&)>& fill,
                         std::string& error, const AtomicWriteFaults& faults = {});

// The whole file, at most maxBytes long. False with the reason in error.
bool ReadWholeFile(const std::string& path, u64 maxBytes, std::vector<u8>& out, std::string& error);

}  // namespace solvane
