#include "parsefilesystem/recycleinfo.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace solvane {

namespace {

// Units no name of a former path may hold: controls and separators; a colon
// too in a Windows path (it would name a drive or a stream).
bool IsUnsoundUnit(char16_t c, char16_t sep) {
  return c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || (sep == u'\\' && c == u':');
}

// The UTF-16LE units of bytes [offset, offset + 2 * units), cut at the end of
// the view and at the first zero unit.
std::u16string UnitsUpToZero(ByteView bytes, std::size_t offset, std::size_t units) {
  std::u16string text;
  // Has stops the scan at the end of the view, so a count larger than the data is safe to pass.
  for (std::size_t i = 0; i < units && bytes.Has(offset + 2 * i, 2); ++i) {
    const char16_t c = static_cast<char16_t>(bytes.U16(offset + 2 * i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The former path of a $I text: from the backslash after the first ":\" on,
// the drive letter dropped.
bool PathAfterDrive(std::u16string_view text, FormerPath& out) {
  // For "C:\Users\a\x.txt" this splits "\Users\a\x.txt", and the empty part before the first
  // backslash is skipped.
  const std::size_t colon = text.find(u":\\");
  if (colon == std::u16string_view::npos) return false;
  return SplitFormerPath(text.substr(colon + 1), u'\\', out);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a .trashinfo value; false on a broken escape.
bool PercentDecode(std::string_view value, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // A '%' needs two characters after it: "%41" decodes, while "%4" at the end fails.
    if (i + 2 >= value.size()) return false;
    const int hi = HexValue(value[i + 1]);
    const int lo = HexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

PackedTime ParseTrashDate(std::string_view value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // Only the first 32 characters are scanned, and all six numeric fields must be read. The
  // trailing character is optional.
  const std::string text(value.substr(0, 32));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 6) return 0;
  // Days up to 31 are accepted in any month. A year outside the packed range gives 0.
  if (y < kPackedTimeFirstYear || y > kPackedTimeLastYear || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
      mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) {
    return 0;
  }
  return MakePackedTime(y, mo, d, h, mi, s);
}

}  // namespace

bool SplitFormerPath(std::u16string_view text, char16_t sep, FormerPath& out) {
  out = FormerPath{};
  std::size_t start = 0;
  // Using <= lets the last piece be examined even when the text ends in a separator.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view part = text.substr(start, end - start);
    start = end + 1;
    // Empty pieces from a leading or doubled separator are skipped.
    if (part.empty()) continue;
    if (part == u"." || part == u".." || part.size() > kMaxFormerNameUnits) return false;
    if (std::any_of(part.begin(), part.end(), [sep](char16_t c) { return IsUnsoundUnit(c, sep); })) return false;
    if (out.components.size() == kMaxFormerPathDepth) return false;
    out.components.emplace_back(part);
  }
  // A trailing separator leaves no name: the last component must end the text.
  if (out.components.empty() || text.back() == sep) {
    out.components.clear();
    return false;
  }
  out.text = std::u16string(text);
  return true;
}

std::optional<RecycleInfo> ParseRecycleInfo(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxRecycleInfoBytes) return std::nullopt;
  RecycleInfo info;
  const u64 version = bytes.U64(recycleinfo::kVersion);
  std::u16string text;
  // Version 1 has a fixed-length path field. Version 2 gives its length in units from the header.
  if (version == 1 && bytes.Has(recycleinfo::kV1Path, 2)) {
    text = UnitsUpToZero(bytes, recycleinfo::kV1Path, recycleinfo::kV1PathBytes / 2);
    info.version = 1;
  } else if (version == 2 && bytes.Has(recycleinfo::kV2Path, 2)) {
    const u32 units = bytes.U32(recycleinfo::kV2PathUnits);
    text = UnitsUpToZero(bytes, recycleinfo::kV2Path, units);
    info.version = 2;
  } else {
    // Another header: the first ":\" of the whole file, read as UTF-16.
    std::u16string all;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) all.push_back(static_cast<char16_t>(bytes.U16(i)));
    const std::size_t colon = all.find(u":\\");
    if (colon == std::u16string::npos) return std::nullopt;
    // When no zero unit follows, npos makes substr keep the whole rest of the text.
    const std::size_t zero = all.find(u'\0', colon);
    text = all.substr(0, zero);
  }
  if (info.version != 0) {
    info.size = bytes.U64(recycleinfo::kFileSize);
    info.deletionTime = bytes.U64(recycleinfo::kDeletionTime);
  }
  if (!PathAfterDrive(text, info.path)) return std::nullopt;
  return info;
}

std::optional<TrashInfo> ParseTrashInfo(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxRecycleInfoBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  TrashInfo info;
  bool inGroup = false;
  bool sawGroup = false;
  bool havePath = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // CRLF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A later group of another name turns reading off again.
      inGroup = line == "[Trash Info]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first Path wins. A Path that fails to decode or split rejects the whole file.
    if (key == "Path" && !havePath) {
      std::string decoded;
      if (!PercentDecode(value, decoded) || !IsUtf8(decoded)) return std::nullopt;
      if (decoded.find('\0') != std::string::npos) return std::nullopt;
      if (!SplitFormerPath(ToUtf16(decoded), u'/', info.path)) return std::nullopt;
      havePath = true;
    } else if (key == "DeletionDate" && info.deletionTime == 0) {
      info.deletionTime = ParseTrashDate(value);
    }
  }
  if (!sawGroup || !havePath) return std::nullopt;
  return info;
}

}  // namespace solvane
