/*
 * Keeps named values as "Name=Value" lines in one small file inside a key folder under the user's
 * configuration folder. SettingsKeyFolder only builds the path, and CreateSettingsKey must run
 * before any write, since writes never create the file. Each read or write loads and parses the
 * whole file under one process-wide mutex, and a write rewrites every entry.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace solvane::platform {

namespace {

// FilePath joins this name to the key folder.
constexpr const char* kSettingsFileName = "settings";
// A settings file is a handful of short lines; anything far larger is not ours.
constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// A function-local static, so the mutex exists before the first call that locks it; it serialises
// threads of this process only, not other processes.
std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Rejects separators, control characters and dot names so each part stays one path component.
bool IsSafeFolderName(std::string_view part) {
  if (part.empty() || part.size() > 255 || part == "." || part == "..") return false;
  for (char c : part) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// ParseEntries drops lines whose names fail this, so such lines vanish on the next write.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string FilePath(const std::string& keyFolder) { return keyFolder + "/" + kSettingsFileName; }

// Reads the whole settings file; nothing when it is missing or too large.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // A short last chunk fails read() but leaves gcount() above zero, so the tail is still appended.
  // A 70,000-byte file gives nothing: after 17 chunks, 69,632 bytes exceed 65,536.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSettingsFileBytes) return std::nullopt;
  }
  return text;
}

struct Entry {
  std::string name;
  std::string value;
};

std::vector<Entry> ParseEntries(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Stripping CR lets CRLF files parse. The value is everything after the first "=", so "A=b=c"
    // stores "b=c".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = line.substr(0, eq);
    if (!IsValidName(name)) continue;
    entries.push_back({std::move(name), line.substr(eq + 1)});
  }
  return entries;
}

// Makes each prefix ending before a "/" and then the whole path, accepting EEXIST. "/a/b" makes
// "/a", then "/a/b".
bool MakeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST also covers a plain file, so the final stat checks for a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> SettingsKeyFolder(std::string_view company, std::string_view localName) {
  if (!IsSafeFolderName(company) || !IsSafeFolderName(localName)) return std::nullopt;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + std::string(company) + "/" + std::string(localName);
}

bool CreateSettingsKey(const std::string& keyFolder) {
  std::lock_guard lock(SettingsMutex());
  if (!MakeFolders(keyFolder)) return false;
  std::string path = FilePath(keyFolder);
  // No O_TRUNC, so existing values survive.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> ReadSettingsValue(const std::string& keyFolder, std::string_view name,
                                             std::size_t maxBytes) {
  if (!IsValidName(name)) return std::nullopt;
  std::lock_guard lock(SettingsMutex());
  auto text = ReadWhole(FilePath(keyFolder));
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for (auto& entry : ParseEntries(*text)) {
    // With duplicate names the last line wins.
    if (entry.name == name) found = std::move(entry.value);
  }
  // Checked on the chosen value only.
  if (found && found->size() > maxBytes) return std::nullopt;
  return found;
}

bool WriteSettingsValue(const std::string& keyFolder, std::string_view name, std::string_view value) {
  if (!IsValidName(name)) return false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  std::lock_guard lock(SettingsMutex());
  std::string path = FilePath(keyFolder);
  auto text = ReadWhole(path);
  if (!text) return false;  // opened, never created
  auto entries = ParseEntries(*text);
  bool replaced = false;
  for (auto& entry : entries) {
    // Every duplicate line gets the new value, so the file keeps them all.
    if (entry.name == name) {
      entry.value = std::string(value);
      replaced = true;
    }
  }
  if (!replaced) entries.push_back({std::string(name), std::string(value)});

  std::string out;
  // Lines that failed parsing are not written back.
  for (const auto& entry : entries) out += entry.name + "=" + entry.value + "\n";
  std::string tempPath = path + ".tmp";
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tempPath.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before the rename, so the renamed file already holds its data; a close error also
  // aborts.
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tempPath.c_str(), path.c_str()) != 0) {
    ::unlink(tempPath.c_str());
    return false;
  }
  return true;
}

}  // namespace solvane::platform
