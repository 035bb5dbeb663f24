/*
 * Builds a ring whose pages appear several times back to back in the address space. Create and
 * CreateZeros both go through Map, which backs the pages with one memfd and maps it once per copy
 * into a single reserved span; the destructor unmaps that whole span.
 */
#include "platform/mirrorring.h"

#include <sys/mman.h>
#include <unistd.h>

namespace solvane::platform {

std::unique_ptr<MirrorRing> MirrorRing::Create(std::size_t bytes) { return Map(bytes, 2, true); }

std::unique_ptr<MirrorRing> MirrorRing::CreateZeros(std::size_t bytes, unsigned copies) {
  return Map(bytes, copies, false);
}

std::unique_ptr<MirrorRing> MirrorRing::Map(std::size_t bytes, unsigned copies, bool writable) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // The size must be a whole number of pages, since each copy starts at base + k * bytes and must
  // fall on a page boundary.
  if (bytes == 0 || copies == 0 || page <= 0 || bytes % static_cast<std::size_t>(page) != 0) return nullptr;
  const int fd = ::memfd_create("solvane-ring", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Reserve the whole span, then map the same pages into each part.
  void* reserve = ::mmap(nullptr, copies * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserve == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(reserve);
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  bool mapped = true;
  for (unsigned k = 0; k < copies && mapped; ++k) {
    mapped = ::mmap(base + k * bytes, bytes, protection, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  }
  ::close(fd);
  if (!mapped) {
    ::munmap(reserve, copies * bytes);
    return nullptr;
  }
  return std::unique_ptr<MirrorRing>(new MirrorRing(base, bytes, copies));
}

MirrorRing::~MirrorRing() { ::munmap(base_, copies_ * bytes_); }

}  // namespace solvane::platform
