/*
 * Writes files so that a reader sees either the old complete file or the new complete one. Data
 * goes through a buffered writer into path.part, which is synced, renamed over path, and followed
 * by a sync of its folder. BufferedFileWriter keeps a running CRC-32 and a count of every byte
 * put. After a write fails it drops the buffered data but keeps counting. ReadWholeFile is the
 * matching reader with a size limit.
 */
#include "scansave/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace solvane {

namespace {

// Put flushes once 4 MiB are buffered, so the 8 MiB buffer fills up only during a single large
// Put, where the copy loop flushes each time it is full.
constexpr std::size_t kBufferBytes = 8u << 20;
constexpr std::size_t kFlushBytes = 4u << 20;

std::string ErrnoText(int error) { return std::strerror(error); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const u8* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

BufferedFileWriter::BufferedFileWriter(int fd) : fd_(fd), buffer_(kBufferBytes) {}

void BufferedFileWriter::Put(std::span<const u8> bytes) {
  if (bytes.empty()) return;
  // The CRC and the count cover every byte handed in, including bytes that a failed writer later
  // discards.
  crc_ = static_cast<u32>(::crc32_z(crc_, bytes.data(), bytes.size()));
  written_ += bytes.size();
  while (!bytes.empty()) {
    if (used_ == buffer_.size()) Flush();
    const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
  if (used_ >= kFlushBytes) Flush();
}

void BufferedFileWriter::PutU16(u16 v) {
  u8 b[2];
  solvane::PutU16(b, 0, v);
  Put(b);
}

void BufferedFileWriter::PutU32(u32 v) {
  u8 b[4];
  solvane::PutU32(b, 0, v);
  Put(b);
}

void BufferedFileWriter::PutU64(u64 v) {
  u8 b[8];
  solvane::PutU64(b, 0, v);
  Put(b);
}

bool BufferedFileWriter::Flush() {
  if (used_ == 0 || !ok_) {
    used_ = 0;
    return ok_;
  }
  std::size_t n = used_;
  if (failAfter_) {
    // failAfter_ makes the disk behave as if full. For example, with a limit of 10, 6 bytes on
    // disk and 8 buffered, 4 bytes are written and the writer fails from then on.
    const u64 room = *failAfter_ > onDisk_ ? *failAfter_ - onDisk_ : 0;
    if (room < n) {
      n = static_cast<std::size_t>(room);
      ok_ = false;
    }
  }
  if (!WriteAll(fd_, buffer_.data(), n)) ok_ = false;
  onDisk_ += n;
  used_ = 0;
  return ok_;
}

bool WriteFileAtomically(const std::string& path, const std::function<bool(BufferedFileWriter&)>& fill,
                         std::string& error, const AtomicWriteFaults& faults) {
  const std::string temp = path + ".part";
  // O_TRUNC reuses a .part file left behind by an earlier failed attempt.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + ErrnoText(errno);
    return false;
  }
  bool ok = false;
  try {
    BufferedFileWriter writer(fd);
    writer.SetFailAfter(faults.failAfterBytes);
    ok = fill(writer) && writer.Flush();
    if (!ok && error.empty()) error = "cannot write " + temp + (writer.Ok() ? "" : ": " + ErrnoText(errno));
  } catch (const std::bad_alloc&) {
    error = "not enough memory to write " + temp;
  }
  // The data must reach the disk before the rename, or a crash could leave path naming a file
  // whose contents are missing.
  if (ok && ::fsync(fd) != 0) {
    error = "cannot flush " + temp + ": " + ErrnoText(errno);
    ok = false;
  }
  ::close(fd);
  // A failure injected by a test leaves the temporary file as a crash would.
  if (!ok) {
    if (!faults.failAfterBytes) ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temp + " to " + path + ": " + ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. If the folder cannot be opened, the write
  // still counts as done.
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, u64 maxBytes, std::vector<u8>& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return false;
  }
  const u64 size = static_cast<u64>(st.st_size);
  if (size > maxBytes) {
    error = path + ": too large (" + std::to_string(size) + " bytes)";
    ::close(fd);
    return false;
  }
  try {
    out.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    error = path + ": not enough memory to read " + std::to_string(size) + " bytes";
    ::close(fd);
    return false;
  }
  std::size_t got = 0;
  // A read error or an early end of file stops the loop. out is cut to the bytes read, and true is
  // still returned.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

}  // namespace solvane
