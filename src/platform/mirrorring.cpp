#include "platform/mirrorring.h"

#include <sys/mman.h>
#include <unistd.h>

namespace solvane::platform {

std::unique_ptr<MirrorRing> MirrorRing::Create(std::size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (bytes == 0 || page <= 0 || bytes % static_cast<std::size_t>(page) != 0) return nullptr;
  const int fd = ::memfd_create("solvane-ring", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Reserve twice the size, then map the same pages into both halves.
  void* reserve = ::mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserve == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* base = static_cast<std::uint8_t*>(reserve);
  const bool mapped = ::mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
                      ::mmap(base + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
  ::close(fd);
  if (!mapped) {
    ::munmap(reserve, 2 * bytes);
    return nullptr;
  }
  return std::unique_ptr<MirrorRing>(new MirrorRing(base, bytes));
}

MirrorRing::~MirrorRing() { ::munmap(base_, 2 * bytes_); }

}  // namespace solvane::platform
