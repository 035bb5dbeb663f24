// Reading entries of a ZIP archive held in memory (the unscrambled
// configuration archive). Every size in the archive is checked against the
// caller's cap before it sizes anything, and an entry must inflate to
// exactly its recorded size with a matching CRC.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "config/archiveformat.h"

namespace solvane {

class ConfigArchive {
 public:
  // The bytes must outlive the archive object.
  explicit ConfigArchive(ByteView zipBytes);
  ~ConfigArchive();
  ConfigArchive(const ConfigArchive&) = delete;
  ConfigArchive& operator=(const ConfigArchive&) = delete;

  // False when the bytes are not a readable ZIP archive.
  bool IsOpen() const { return handle_ != nullptr; }

  // The whole entry (name compared without regard to ASCII case). Nothing
  // when the entry is missing, encrypted, empty, larger than maxBytes, or
  // does not inflate cleanly to its recorded size.
  std::optional<std::vector<u8>> ReadEntry(std::string_view name, u64 maxBytes = kMaxArchiveEntryBytes);

 private:
  struct MemoryFile {
    const u8* data = nullptr;
    u64 size = 0;
    u64 position = 0;
  };
  std::unique_ptr<MemoryFile> file_;
  void* handle_ = nullptr;

  friend struct ArchiveIo;
};

}  // namespace solvane
