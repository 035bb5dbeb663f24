/*
 * Matches --path globs against case-folded paths, turns the selection options into a file filter,
 * and walks a volume's record tree, giving each record its path, its deleted state and whether it
 * passes. WalkVolumeRecords is the one traversal: PrintVolumeRecords prints from it,
 * CheckSelectedRecords marks check states from it, and the list command's view printer collects
 * passing files from it. ApplySelectionArgs must fill the options before a walk, since it sets
 * searching and sort. FindSourceVolumes and ChooseVolumes turn a source and --volume into volume
 * numbers; when they cannot, they print the reason and set an exit code.
 */
#include "cli/listing.h"

#include <locale.h>
#include <wctype.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/fatrelocate.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "parsefilesystem/recyclebin.h"
#include "parsefilesystem/volumes.h"
#include "platform/source.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane::cli {

namespace {

// Case folding as the file systems compare names: through the C library's
// Unicode tables, ASCII only when they are missing.
char32_t FoldCase(char32_t c) {
  // Made once, on the first call. It is null when the C.UTF-8 locale is not available, and then
  // only ASCII is folded.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

// Text is read as WTF-8 into UTF-16, and valid surrogate pairs are joined into one code point:
// 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner
// stays a value of its own, so names holding one can still be matched.
std::u32string Folded(std::string_view text) {
  const std::u16string wide = FromWtf8(text);
  std::u32string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(FoldCase(c));
  }
  return out;
}

// One element of a pattern at p[at] against the character c: '?', a
// bracket expression ("[a-z]", "[!0-9]"), an escaped or a plain character.
// next is where the pattern goes on.
bool MatchOne(std::u32string_view p, std::size_t at, char32_t c, std::size_t& next) {
  if (p[at] == U'?') {
    next = at + 1;
    return true;
  }
  if (p[at] == U'[') {
    std::size_t i = at + 1;
    const bool negate = i < p.size() && (p[i] == U'!' || p[i] == U'^');
    if (negate) ++i;
    bool matched = false;
    bool first = true;
    // The first element after '[' or after the negation is never the closing bracket, so "[]a]"
    // matches ']' or 'a'.
    while (i < p.size() && (first || p[i] != U']')) {
      char32_t low = p[i];
      // A backslash takes the next character literally, also as the low end of a range.
      if (low == U'\\' && i + 1 < p.size()) low = p[++i];
      char32_t high = low;
      // A '-' followed by ']' is a plain '-', so "[a-]" matches 'a' or '-'.
      if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
        high = p[i + 2];
        i += 2;
      }
      if (c >= low && c <= high) matched = true;
      ++i;
      first = false;
    }
    if (i < p.size()) {  // a closed bracket; an open one is a plain '['
      next = i + 1;
      return matched != negate;
    }
  }
  // A trailing backslash has nothing to escape and is matched as itself.
  if (p[at] == U'\\' && at + 1 < p.size()) {
    next = at + 2;
    return p[at + 1] == c;
  }
  next = at + 1;
  return p[at] == c;
}

// The shell's pattern rules ('*' also takes '/'), on case-folded text.
bool GlobMatch(std::u32string_view p, std::u32string_view t) {
  // Backtracks only to the last '*': on a mismatch the pattern restarts after it, and that star
  // takes one more character. For "a*c" on "abbc", the star first takes nothing, 'c' fails on 'b'
  // twice, the star grows to "bb", and 'c' then matches.
  constexpr std::size_t kNone = std::u32string_view::npos;
  std::size_t pi = 0;
  std::size_t ti = 0;
  std::size_t starP = kNone;
  std::size_t starT = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      if (p[pi] == U'*') {
        starP = ++pi;
        starT = ti;
        continue;
      }
      std::size_t next = 0;
      if (MatchOne(p, pi, t[ti], next)) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (starP == kNone) return false;
    pi = starP;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// A pattern as it is matched: "//" as one '/', no '/' at the end except
// for the root itself ("/").
std::string NormalizedPattern(const std::string& pattern) {
  // "//Photos//" becomes "/Photos", and "///" becomes "/".
  std::string out;
  for (const char c : pattern) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool MatchesPattern(const std::string& rawPattern, const std::string& path) {
  const std::string pattern = NormalizedPattern(rawPattern);
  if (pattern.find('/') != std::string::npos) return GlobMatch(Folded(pattern), Folded(path));
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return GlobMatch(Folded(pattern), Folded(name));
}

bool MatchesAny(const ListingOptions& options, const std::string& path) {
  return std::any_of(options.paths.begin(), options.paths.end(),
                     [&](const std::string& p) { return MatchesPattern(p, path); });
}

// A record counts as synthetic when it is the lost folder, or when placeholders maps its dataLba,
// cut to 32 bits, back to its own id and the record is not marked in use.
bool IsSynthetic(const FoundFileTable& table, const FoundFileInfo& rec) {
  if (rec.id == kLostFolderId) return true;
  auto it = table.placeholders.find(static_cast<u32>(rec.dataLba));
  return it != table.placeholders.end() && it->second == rec.id && (rec.flags & kFlagInUse) == 0;
}

// Empty for folders and unknown types; otherwise the type's extension, lower-cased byte by byte.
std::string TypeText(const FoundFileInfo& rec) {
  if (rec.IsFolder()) return {};
  const FileTypeInfo* type = FileTypeById(rec.typeId);
  if (!type || type->typeId == 0 || type->extension.empty()) return {};
  std::string ext = ToUtf8(type->extension);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

// Where a record's data starts: the first fragment for a record with a fragment list, dataLba on a
// carved volume, and 0 otherwise, which PrintRecordLine takes as having no start to show.
u64 RecordStartSector(const PartInfo& volume, const FoundFileInfo& rec) {
  if (rec.IsFolder()) return 0;
  if (rec.flags & kFlagFragList) {
    const std::vector<FileFrag> frags = rec.extents.Frags();
    return frags.empty() ? 0 : frags.front().startLba;
  }
  return volume.FsKind == FileSystemKind::kCarved ? rec.dataLba : 0;
}

void PrintRecordLine(std::FILE* out, u32 volumeNumber, const FoundFileInfo& rec, const std::string& path, bool deleted,
                     const ListingOptions& options, const std::string& viewPath, int indent, bool startGuessed,
                     u64 startSector) {
  // A recycled file's copy at its former place is a deleted entry too.
  const bool recycled = deleted && (rec.flags & kFlagRecycled) != 0;
  // A deleted entry whose start cluster was guessed: its data may be another's.
  const bool relocated = deleted && startGuessed;
  // One record as a JSON object or a text line. Optional JSON keys appear only when they carry
  // something: recycled and start_guessed only when true, the times and type when known, start
  // when nonzero, and view in the view listing.
  const std::string created = PackedTimeToIso(rec.createTime);
  const std::string modified = PackedTimeToIso(rec.modifyTime);
  if (options.json) {
    nlohmann::ordered_json j;
    j["volume"] = volumeNumber;
    j["id"] = rec.id;
    PutText(j, "path", path);
    j["size"] = rec.IsFolder() ? 0 : rec.size;
    j["dir"] = rec.IsFolder();
    j["deleted"] = deleted;
    if (recycled) j["recycled"] = true;
    if (relocated) j["start_guessed"] = true;
    if (!created.empty()) j["created"] = created;
    if (!modified.empty()) j["modified"] = modified;
    const std::string type = TypeText(rec);
    if (!type.empty()) j["type"] = type;
    if (startSector != 0) j["start"] = startSector;
    if (!viewPath.empty()) j["view"] = viewPath;
    std::fprintf(out, "%s\n", JsonLine(j).c_str());
    return;
  }
  // A missing time is shown as 19 dashes, the width of "YYYY-MM-DDTHH:MM:SS", so the columns stay
  // aligned; the 'T' becomes a space.
  std::string when = modified.empty() ? std::string(19, '-') : modified;
  std::replace(when.begin(), when.end(), 'T', ' ');
  const char* state = recycled ? "recycled" : deleted ? "deleted" : "live";
  const std::string shown = EscapeForTerminal(path);
  if (rec.IsFolder()) {
    // Folders print an empty size column and a '/' after the path.
    std::fprintf(out, "%*s  dir   %-7s  %s  %14s  %s/%s\n", indent, "", state, when.c_str(), "", shown.c_str(),
                 relocated ? "  (start guessed)" : "");
  } else if (!viewPath.empty()) {
    // In a view, files of several volumes stand side by side, so each line names its volume.
    std::fprintf(out, "%*s  file  %-7s  %s  %14llu  %s  (volume %u)%s\n", indent, "", state, when.c_str(),
                 static_cast<unsigned long long>(rec.size), shown.c_str(), volumeNumber,
                 relocated ? "  (start guessed)" : "");
  } else {
    std::fprintf(out, "%*s  file  %-7s  %s  %14llu  %s%s\n", indent, "", state, when.c_str(),
                 static_cast<unsigned long long>(rec.size), shown.c_str(), relocated ? "  (start guessed)" : "");
  }
}

namespace {
void PrintOne(std::FILE* out, u32 volumeNumber, const PartInfo& volume, const FoundFileInfo& rec,
              const std::string& path, bool deleted, const ListingOptions& options) {
  PrintRecordLine(out, volumeNumber, rec, path, deleted, options, {}, 0, IsStartGuessed(volume, rec),
                  RecordStartSector(volume, rec));
}
}  // namespace

// Builds the path by climbing parentId links to the root and joining the names as WTF-8. A missing
// record, or a record met twice, gives an empty string, unlike the root's "/".
std::string RecordPath(const PartInfo& volume, u32 id) {
  if (!volume.FileTable) return {};
  const FoundFileTable& table = *volume.FileTable;
  std::vector<const FoundFileInfo*> chain;
  std::set<u32> seen;
  while (id != kRootId) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || !seen.insert(id).second) return {};
    chain.push_back(rec);
    id = rec->parentId;
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += '/';
    path += ToWtf8((*it)->name.view());
  }
  return path.empty() ? "/" : path;
}

void PrintVolumeHeading(std::FILE* out, u32 volumeNumber, const PartInfo& volume, const char* noun) {
  std::fprintf(out, "%s %u: %s  \"%s\"  start %llu  sectors %llu  (%s)\n", noun, volumeNumber,
               FsKindText(volume.FsKind), EscapeForTerminal(volume.VolumeLabel).c_str(),
               static_cast<unsigned long long>(volume.StartLba), static_cast<unsigned long long>(volume.SectorCount),
               FormatSize(volume.SectorCount * kSectorBytes).c_str());
}

bool FindSourceVolumes(const std::string& source, SourceVolumes& out, int& exitCode) {
  int error = 0;
  if (FindVolumesOfSource(source, out, error) != SourceFault::kNone) {
    std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(source, error)) << '\n';
    exitCode = kExitCannotOpen;
    return false;
  }
  return true;
}

bool ChooseVolumes(const SourceVolumes& found, const std::string& source, u32 volume, bool requireOne,
                   std::vector<u32>& numbers, int& exitCode) {
  // exitCode is set to kExitFailed first, so every false return leaves it there. With requireOne
  // and no --volume, exactly one listable volume must exist. This test comes before the empty one,
  // so a source with none gets the "has 0 volumes" message.
  numbers.clear();
  exitCode = kExitFailed;
  const PartInfoList& volumes = found.volumes;
  if (volume != 0) {
    if (volume > volumes.size()) {
      std::cerr << "solvane: " << NoSuchVolumeText(volume, volumes.size()) << '\n';
      return false;
    }
    // A number in range may still name a volume whose file system cannot be listed.
    if (!IsListableKind(volumes[volume - 1].FsKind)) {
      std::cerr << "solvane: volume " << volume << " holds no FAT, exFAT or NTFS file system that can be listed\n";
      return false;
    }
    numbers.push_back(volume);
    return true;
  }
  numbers = ListableVolumeNumbers(volumes);
  if (requireOne && numbers.size() != 1) {
    std::cerr << "solvane: the source has " << numbers.size()
              << " volumes that can be listed; choose one with --volume N\n";
    numbers.clear();
    return false;
  }
  if (numbers.empty()) {
    std::cerr << "solvane: no FAT, exFAT or NTFS volume found in " << EscapeForTerminal(source) << '\n';
    return false;
  }
  return true;
}

void InstallTypeLookup() {
  // Builds the type catalogue and installs the hook only once; later calls return at once.
  if (GetRecordHooks().typeOfName) return;
  BuildFileTypeCatalogue();
  RecordHooks hooks = GetRecordHooks();
  hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
  SetRecordHooks(std::move(hooks));
}

bool PassesFilter(const ListingOptions& options, const std::string& path, bool deleted, bool aboveMatched) {
  // The deleted/live filter applies first. Then, when --path is given, a record passes if a folder
  // above it matched or its own path matches.
  switch (options.filter) {
    case ListFilter::kAll: break;
    case ListFilter::kDeleted:
      if (!deleted) return false;
      break;
    case ListFilter::kLive:
      if (deleted) return false;
      break;
  }
  return options.paths.empty() || aboveMatched || MatchesAny(options, path);
}

bool PassesSearch(const ListingOptions& options, const FoundFileInfo& record) {
  return !options.searching || FileMatchesFilter(options.search, record);
}

namespace {

// A size in whole KiB: digits, then nothing or K (KiB), M (MiB), G (GiB).
bool ParseSizeKb(const std::string& text, u32& kb) {
  // For example, "5M" is 5 * 1024 = 5120 KiB and "10" is 10 KiB. "4096G" is 2^32 KiB, which is
  // past the u32 range, so it is rejected.
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  // stoull accepts a leading sign, and '-' would wrap to a huge value, so signed numbers are
  // refused.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  std::string unit = text.substr(used);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned long long scale = 1;
  if (unit == "M" || unit == "MB" || unit == "MIB") {
    scale = 1024;
  } else if (unit == "G" || unit == "GB" || unit == "GIB") {
    scale = 1024 * 1024;
  } else if (!unit.empty() && unit != "K" && unit != "KB" && unit != "KIB") {
    return false;
  }
  if (value > 0xFFFFFFFFull / scale) return false;
  kb = static_cast<u32>(value * scale);
  return true;
}

// A date "YYYY-MM-DD" (the whole day: from its start, or up to its end
// with endOfDay) or a time "YYYY-MM-DDTHH:MM[:SS]".
bool ParseWhen(const std::string& text, bool endOfDay, PackedTime& out) {
  // Only text of exactly 10 characters is a bare date. With endOfDay, "2020-05-01" becomes
  // 2020-05-01 23:59:59, so a before-date includes the whole day.
  const std::optional<PackedTime> when = ParseIsoTime(text);
  if (!when) return false;
  out = *when;
  if (endOfDay && text.size() == 10) {
    const CalendarTime day = UnpackTime(out);
    out = MakePackedTime(day.year, day.month, day.day, 23, 59, 59);
  }
  return true;
}

}  // namespace

void AddSelectionOptions(CLI::App& command, SelectionArgs& args) {
  // The texts are stored as given and parsed later by ApplySelectionArgs.
  command
      .add_option("--name", args.names,
                  "Only files whose name (not the folders above) matches GLOB, upper and lower case alike. May be "
                  "repeated: any of them")
      ->option_text("GLOB");
  command.add_option("--min-size", args.minSize, "Only files of at least SIZE, in whole KiB (10, 10K, 5M, 1G)")
      ->option_text("SIZE");
  command.add_option("--max-size", args.maxSize, "Only files of at most SIZE, in whole KiB (bytes / 1024)")
      ->option_text("SIZE");
  command
      .add_option("--created-after", args.createdAfter,
                  "Only files created on or after DATE (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, the volume's local time)")
      ->option_text("DATE");
  command
      .add_option("--created-before", args.createdBefore, "Only files created on or before DATE (a date: to its end)")
      ->option_text("DATE");
  command.add_option("--modified-after", args.modifiedAfter, "Only files modified on or after DATE")
      ->option_text("DATE");
  command.add_option("--modified-before", args.modifiedBefore, "Only files modified on or before DATE")
      ->option_text("DATE");
  command.add_option("--sort", args.sort, "Order within each folder: name, size, time (modified) or type")
      ->option_text("name|size|time|type")
      ->check(CLI::IsMember({"name", "size", "time", "type"}));
}

bool ApplySelectionArgs(const SelectionArgs& args, ListingOptions& options, std::string& error) {
  // Fills the file filter from the selection options, and any name, size or date sets searching.
  // On a malformed size or date it stops with error set and returns false, leaving the earlier
  // fields already filled.
  FileFilter& search = options.search;
  bool any = false;
  for (const std::string& name : args.names) search.namePatterns.push_back(ToUtf16(name));
  any = any || !args.names.empty();
  const std::pair<const std::string*, u32*> sizes[] = {{&args.minSize, &search.minSizeKb},
                                                       {&args.maxSize, &search.maxSizeKb}};
  for (const auto& [text, kb] : sizes) {
    if (text->empty()) continue;
    if (!ParseSizeKb(*text, *kb)) {
      error = "a size takes whole KiB, optionally with K, M or G: '" + *text + "'";
      return false;
    }
    any = true;
  }
  const std::tuple<const std::string*, bool, PackedTime*> times[] = {
      {&args.createdAfter, false, &search.created.from},
      {&args.createdBefore, true, &search.created.to},
      {&args.modifiedAfter, false, &search.modified.from},
      {&args.modifiedBefore, true, &search.modified.to},
  };
  for (const auto& [text, endOfDay, when] : times) {
    if (text->empty()) continue;
    if (!ParseWhen(*text, endOfDay, *when)) {
      error = "a date is YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS within 1980..2043: '" + *text + "'";
      return false;
    }
    any = true;
  }
  options.searching = any;
  static const std::map<std::string, SortColumn> sorts{{"name", SortColumn::kName},
                                                       {"size", SortColumn::kSize},
                                                       {"time", SortColumn::kModified},
                                                       {"type", SortColumn::kType}};
  // at() finds every value, since the --sort option's IsMember check admits only these four.
  if (!args.sort.empty()) options.sort = sorts.at(args.sort);
  return true;
}

void WalkVolumeRecords(const PartInfo& volume, const ListingOptions& options,
                       const std::function<void(const WalkedRecord&)>& visit) {
  if (!volume.FileTable) return;
  const FoundFileTable& table = *volume.FileTable;
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  if (!root) return;

  struct Pending {
    u32 id;
    std::string path;
    bool aboveMatched;
  };
  std::vector<Pending> stack;
  std::set<u32> entered;
  std::vector<const FoundFileInfo*> ordered;
  auto pushChildren = [&](const FoundFileInfo& folder, const std::string& path, bool matched) {
    // ordered is reused for each folder; the loop below copies what it needs into stack.
    ordered.clear();
    for (const u32 id : ChildIds(folder)) {
      if (id == kRootId) continue;
      if (const FoundFileInfo* child = GetFileRecordRaw(table, id, false)) ordered.push_back(child);
    }
    if (options.sort != SortColumn::kNone) {
      std::stable_sort(ordered.begin(), ordered.end(), [&](const FoundFileInfo* a, const FoundFileInfo* b) {
        return RecordLess(*a, *b, options.sort);
      });
    }
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
      stack.push_back({(*it)->id, path + "/" + ToWtf8((*it)->name.view()), matched});
    }
  };
  entered.insert(kRootId);
  // "--path /" names the root, and so everything.
  pushChildren(*root, "", !options.paths.empty() && MatchesAny(options, "/"));
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const FoundFileInfo* rec = GetFileRecordRaw(table, item.id, false);
    if (!rec) continue;
    const bool synthetic = IsSynthetic(table, *rec);
    const bool deleted = !synthetic && (rec->flags & kFlagInUse) == 0;
    // matchedHere is handed down, so everything under a matching folder passes the path test. This
    // record's own pass uses the same test inside PassesFilter.
    const bool matchedHere = item.aboveMatched || (!options.paths.empty() && MatchesAny(options, item.path));
    // A synthetic record passes exactly when options.Filtered() is false, and is never counted as
    // deleted.
    const bool passes = synthetic ? !options.Filtered()
                                  : PassesFilter(options, item.path, deleted, item.aboveMatched) &&
                                        (!options.searching || PassesSearch(options, *rec));
    visit(WalkedRecord{item.id, item.path, deleted, synthetic, passes});
    if (rec->IsFolder() && entered.insert(item.id).second) pushChildren(*rec, item.path, matchedHere);
  }
}

void CheckSelectedRecords(PartInfo& volume, const ListingOptions& options) {
  // Sets each record's check state from the walk's verdict and clears the root's. fileTotal counts
  // every file the walk visits, whether it passes or not.
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  if (FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false)) root->SetCheckState(kCheckNone);
  u32 files = 0;
  WalkVolumeRecords(volume, options, [&](const WalkedRecord& w) {
    FoundFileInfo* rec = GetFileRecordRaw(table, w.id, false);
    if (!rec) return;
    rec->SetCheckState(w.passes ? kCheckAll : kCheckNone);
    if (rec->IsFile()) ++files;
  });
  table.fileTotal = files;  // the file count of the volume's folder name
}

ListingTally PrintVolumeRecords(std::FILE* out, u32 volumeNumber, const PartInfo& volume,
                                const ListingOptions& options) {
  // Prints what passes and counts it. Synthetic folders are shown only when they pass and have
  // children, always as not deleted, and they stay out of the tally.
  ListingTally tally;
  if (!volume.FileTable) return tally;
  const FoundFileTable& table = *volume.FileTable;
  WalkVolumeRecords(volume, options, [&](const WalkedRecord& w) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, w.id, false);
    if (!rec) return;
    if (w.synthetic) {
      if (w.passes && ChildIds(*rec).size() != 0) PrintOne(out, volumeNumber, volume, *rec, w.path, false, options);
      return;
    }
    if (!w.passes) return;
    PrintOne(out, volumeNumber, volume, *rec, w.path, w.deleted, options);
    if (rec->IsFolder()) {
      ++tally.folders;
    } else {
      ++tally.files;
    }
    // deleted counts files and folders alike.
    if (w.deleted) ++tally.deleted;
  });
  return tally;
}

}  // namespace solvane::cli
