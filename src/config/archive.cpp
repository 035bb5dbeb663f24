/*
 * Lets minizip read a ZIP archive straight from a byte buffer. ArchiveIo supplies minizip's file
 * callbacks, and all of them work on the MemoryFile record owned by the ConfigArchive; its
 * position is the only state they share. The constructor hands those callbacks to unzOpen2_64, and
 * ReadEntry then locates, checks, inflates and verifies one entry at a time through that handle.
 * The destructor closes the handle, while the caller keeps ownership of the bytes.
 */
#include "config/archive.h"

#include <minizip/unzip.h>

#include <cstring>
#include <string>

namespace solvane {

// minizip's file interface over the memory buffer of a ConfigArchive. The
// opaque pointer is the archive's MemoryFile record.
struct ArchiveIo {
  using File = ConfigArchive::MemoryFile;

  // Only read mode is accepted. Returning the opaque pointer makes the MemoryFile itself the
  // stream that every other callback receives.
  static voidpf ZCALLBACK Open(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    return opaque;
  }

  // Copies at most what is left after the current position, so a read at or past the end returns
  // 0, which ends minizip's reading.
  static uLong ZCALLBACK Read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* file = static_cast<File*>(stream);
    if (file->position >= file->size) return 0;
    u64 left = file->size - file->position;
    u64 n = size < left ? size : left;
    std::memcpy(buf, file->data + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return static_cast<uLong>(n);
  }

  // Always reports 0 bytes written, because the buffer is read-only.
  static uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }

  static ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return static_cast<File*>(stream)->position; }

  // A position may reach the size exactly but never pass it. With size 100, SEEK_END with offset 0
  // gives 100 and offset 1 fails. Testing offset <= size first lets base > size - offset be
  // checked without the sum overflowing.
  static long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<File*>(stream);
    u64 base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_SET) {
      base = 0;
    } else if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
      base = file->position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
      base = file->size;
    } else {
      return -1;
    }
    if (offset > file->size || base > file->size - offset) return -1;
    file->position = base + offset;
    return 0;
  }

  static int ZCALLBACK Close(voidpf, voidpf) { return 0; }
  static int ZCALLBACK Error(voidpf, voidpf) { return 0; }
};

ConfigArchive::ConfigArchive(ByteView zipBytes) {
  // With empty input handle_ stays null, so IsOpen is false and every ReadEntry returns nothing.
  if (zipBytes.empty()) return;
  file_ = std::make_unique<MemoryFile>();
  file_->data = zipBytes.data();
  file_->size = zipBytes.size();
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &ArchiveIo::Open;
  funcs.zread_file = &ArchiveIo::Read;
  funcs.zwrite_file = &ArchiveIo::Write;
  funcs.ztell64_file = &ArchiveIo::Tell;
  funcs.zseek64_file = &ArchiveIo::Seek;
  funcs.zclose_file = &ArchiveIo::Close;
  funcs.zerror_file = &ArchiveIo::Error;
  // The record sits on the heap, so the address minizip keeps stays fixed for the life of the
  // handle.
  funcs.opaque = file_.get();
  // The name is only a label, and Open ignores it. A null handle means the bytes are not a
  // readable ZIP archive.
  handle_ = unzOpen2_64("memory", &funcs);
}

ConfigArchive::~ConfigArchive() {
  if (handle_ != nullptr) unzClose(static_cast<unzFile>(handle_));
}

std::optional<std::vector<u8>> ConfigArchive::ReadEntry(std::string_view name, u64 maxBytes) {
  // Overlong names are refused before they are copied into a std::string.
  if (handle_ == nullptr || name.empty() || name.size() > 1024) return std::nullopt;
  auto zip = static_cast<unzFile>(handle_);
  std::string entryName(name);
  // 2: names compare without regard to case.
  if (unzLocateFile(zip, entryName.c_str(), 2) != UNZ_OK) return std::nullopt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
  constexpr uLong kEncryptedFlag = 0x1;
  // Bit 0 of the general-purpose flag marks an encrypted entry.
  if ((info.flag & kEncryptedFlag) != 0) return std::nullopt;
  const u64 expected = info.uncompressed_size;
  // A recorded size of zero counts as no entry. A size above the cap is refused before any
  // reading.
  if (expected == 0 || expected > maxBytes) return std::nullopt;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return std::nullopt;

  // Grow as data arrives rather than trusting the recorded size up front.
  std::vector<u8> out;
  u8 chunk[16384];
  bool ok = true;
  while (true) {
    int n = unzReadCurrentFile(zip, chunk, sizeof chunk);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // out.size() never exceeds expected, so this subtraction cannot underflow. Data beyond the
    // recorded size fails the read.
    if (static_cast<u64>(n) > expected - out.size()) {
      ok = false;  // more data than recorded
      break;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  // Closing checks the CRC once the whole entry was read.
  int closeResult = unzCloseCurrentFile(zip);
  // A read error, too much or too little data, or a CRC mismatch reported at close each give
  // nothing.
  if (!ok || closeResult != UNZ_OK || out.size() != expected) return std::nullopt;
  return out;
}

}  // namespace solvane
