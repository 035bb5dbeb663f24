#include "recovery/targetfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace solvane {

namespace {

constexpr int kFileMode = 0644;
constexpr int kFolderMode = 0755;
// An extension longer than this is not worth keeping when a name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The digit that stands in for the character at index of name. It is
// derived from the whole name and the place, not drawn at random, so a
// recovery done twice gives the same names, and two names that differ only
// in replaced characters most likely still differ.
char16_t NameDigit(std::u16string_view name, std::size_t index) {
  constexpr u32 kFnvPrime = 16777619u;
  u32 hash = 2166136261u;  // FNV-1a over the name's UTF-16 units, then the index
  for (const char16_t c : name) {
    hash = (hash ^ (c & 0xFFu)) * kFnvPrime;
    hash = (hash ^ (c >> 8)) * kFnvPrime;
  }
  for (int k = 0; k < 8; ++k) hash = (hash ^ ((static_cast<u64>(index) >> (8 * k)) & 0xFFu)) * kFnvPrime;
  return static_cast<char16_t>(u'0' + hash % 10);
}

bool IsAllowedNameChar(char16_t c) {
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|': return false;
    default: break;
  }
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Cuts s to at most maxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

int OpenFolderNoFollow(int dirFd, const std::string& name) {
  for (;;) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One pass of CreateTargetFile over base and its numbered forms. True when a
// file was made; otherwise out.error says why the last attempt failed.
bool CreateFromBase(int dirFd, const std::string& base, CreatedFile& out) {
  for (u32 n = 0; n <= kMaxNameSuffix; ++n) {
    const std::string candidate = n == 0 ? base : NumberedName(base, n);
    int fd = -1;
    do {
      fd = ::openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      out.fd = fd;
      out.name = candidate;
      out.error = 0;
      return true;
    }
    out.error = errno;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool FolderFromBase(int dirFd, const std::string& base, OpenedFolder& out) {
  for (u32 n = 0; n <= kMaxNameSuffix; ++n) {
    const std::string candidate = n == 0 ? base : NumberedName(base, n);
    if (::mkdirat(dirFd, candidate.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      out.error = errno;
      return false;
    }
    // Made now or there before: only a real folder is taken, never a link.
    const int fd = OpenFolderNoFollow(dirFd, candidate);
    struct stat parent {};
    struct stat child {};
    if (fd >= 0 && ::fstat(dirFd, &parent) == 0 && ::fstat(fd, &child) == 0 && parent.st_dev != child.st_dev) {
      // Another file system is mounted there (it might be the source's):
      // not entered, as a link is not followed.
      ::close(fd);
      out.error = EXDEV;
      continue;
    }
    if (fd >= 0) {
      out.fd = fd;
      out.name = candidate;
      out.error = 0;
      return true;
    }
    out.error = errno;
    if (errno != ELOOP && errno != ENOTDIR) return false;
  }
  return false;
}

}  // namespace

std::u16string FixNameChars(std::u16string_view path) {
  std::u16string out(path);
  if (out.size() < 4) return out;
  if (IsSeparator(out.back())) out.pop_back();
  const std::size_t sep = out.find_last_of(u"\\/");
  if (sep == std::u16string::npos || sep < 2) return out;
  const std::u16string name = out.substr(sep + 1);
  for (std::size_t i = sep + 1; i < out.size(); ++i) {
    if (!IsAllowedNameChar(out[i])) out[i] = NameDigit(name, i - sep - 1);
  }
  return out;
}

std::u16string FixNameCharsOfName(std::u16string_view name) {
  std::u16string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!IsAllowedNameChar(out[i])) out[i] = NameDigit(name, i);
  }
  return out;
}

std::string ShortenName(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = name.substr(dot);  // with its '.'
    if (ext.size() <= kMaxKeptExtensionBytes && ext.size() < maxBytes) {
      std::string out = CutUtf8(name.substr(0, dot), maxBytes - ext.size());
      if (!out.empty()) return out + std::string(ext);
    }
  }
  return CutUtf8(name, maxBytes);
}

std::string SafeTargetName(std::u16string_view name, bool colonToSpace) {
  std::u16string fixed(name);
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    char16_t& c = fixed[i];
    if (c == u'/' || c < 0x20 || c == 0x7F) {
      c = NameDigit(name, i);
    } else if (c == u':' && colonToSpace) {
      c = u' ';
    }
  }
  if (fixed.empty()) fixed = std::u16string(1, NameDigit(name, 0));
  if (fixed == u"." || fixed == u"..") {
    for (std::size_t i = 0; i < fixed.size(); ++i) fixed[i] = NameDigit(name, i);
  }
  return ShortenName(ToUtf8(fixed));
}

std::string NumberedName(std::string_view name, u32 n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::size_t fixedBytes = suffix.size() + 1 + ext.size();
    if (fixedBytes < kMaxNameBytes) {
      return CutUtf8(name.substr(0, dot), kMaxNameBytes - fixedBytes) + suffix + "." + ext;
    }
  }
  return CutUtf8(name, kMaxNameBytes - suffix.size()) + suffix;
}

CreatedFile CreateTargetFile(int dirFd, std::u16string_view name, bool colonToSpace) {
  CreatedFile out;
  const std::string base = SafeTargetName(name, colonToSpace);
  if (CreateFromBase(dirFd, base, out)) return out;
  if (out.error == EEXIST) return out;  // every numbered name is taken
  const std::string repaired = SafeTargetName(FixNameCharsOfName(name), colonToSpace);
  if (repaired != base) CreateFromBase(dirFd, repaired, out);
  return out;
}

OpenedFolder EnsureFolder(int dirFd, std::u16string_view name, bool colonToSpace) {
  OpenedFolder out;
  const std::string base = SafeTargetName(name, colonToSpace);
  if (FolderFromBase(dirFd, base, out)) return out;
  if (out.error == ELOOP || out.error == ENOTDIR) return out;
  const std::string repaired = SafeTargetName(FixNameCharsOfName(name), colonToSpace);
  if (repaired != base) FolderFromBase(dirFd, repaired, out);
  return out;
}

int WriteAllBytes(int fd, const u8* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool SetTargetFileTimes(int fd, PackedTime createTime, PackedTime modifyTime) {
  if (createTime == 0) return true;
  const auto created = PackedTimeToUnix(createTime, TimeBase::kLocal);
  const auto modified = PackedTimeToUnix(modifyTime, TimeBase::kLocal);
  if (!created || !modified) return false;
  timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(*modified);
  times[1].tv_sec = static_cast<time_t>(*modified);
  return ::futimens(fd, times) == 0;
}

}  // namespace solvane
