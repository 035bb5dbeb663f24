// Every public image that The Sleuth Kit's fls can read: `solvane list`
// shows every file and folder fls shows (deleted ones included), at the
// same path, and every file with the same size. The few entries fls shows
// that are no file or folder of the volume are left out, each kind with its
// reason (NotAFile below). Each image prints one row of a table: the image,
// the entries fls lists, the entries we list, those we miss.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

struct PublicCase {
  const char* rel;            // under the public folder
  const char* member = "";    // the image inside a tar archive
  const char* unpackAs = "";  // a name of its own when members share one
};

// One entry of `fls -r -p -l`, with what is needed to judge it.
struct FlsLine {
  std::string type;  // "r/r", "d/d", "v/v", "-/r", ...
  std::string path;  // "/" + fls's path
  std::uint64_t size = 0;
  bool dir = false;
  bool deleted = false;
  bool realloc = false;  // the name's entry now describes another file
  std::string inode;     // fls's address of the entry ("24", "29-128-2")
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return out;
}

// fls over the volume at sector offset; ok false when it cannot read one.
bool ReadFls(const std::string& image, std::uint64_t offset, std::vector<FlsLine>& out) {
  out.clear();
  const clitest::CommandResult r =
      clitest::RunCommand({"timeout", "120", "fls", "-r", "-p", "-l", "-o", std::to_string(offset), image});
  if (r.exitCode != 0) return false;
  for (const std::string& line : clitest::SplitLines(r.out)) {
    // "r/r * 24(realloc):\tpath\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid"
    const std::vector<std::string> f = SplitTabs(line);
    if (f.size() < 7 || line.size() < 4 || line[1] != '/') continue;
    FlsLine e;
    e.type = line.substr(0, 3);
    e.path = "/" + f[1];
    e.dir = line[0] == 'd' || line[2] == 'd';
    e.deleted = f[0].find('*') != std::string::npos;
    e.realloc = f[0].find("(realloc)") != std::string::npos;
    const std::size_t digits = f[0].find_first_of("0123456789", 3);
    if (digits != std::string::npos) e.inode = f[0].substr(digits, f[0].find_first_of("(:", digits) - digits);
    e.size = std::stoull(f[6]);
    out.push_back(std::move(e));
  }
  return true;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Why an entry fls lists is no file or folder of the volume; nullptr for
// one that is.
const char* NotAFile(const FlsLine& e) {
  if (e.type[0] == 'v' || e.type[0] == 'V') {
    return "a virtual file of fls for an area of the volume ($MBR, $FAT1, $FAT2) or its orphan folder";
  }
  if (e.path.ends_with("(Volume Label Entry)") || BaseName(e.path) == "$EMPTY_VOLUME_LABEL") {
    return "the volume label, kept as a directory entry";
  }
  if (BaseName(e.path) == "$VOLUME_GUID") return "an exFAT volume GUID entry, in whatever folder it lies";
  if ((e.path == "/$ALLOC_BITMAP" || e.path == "/$UPCASE_TABLE" || e.path == "/$VOLUME_GUID" || e.path == "/$TEX_FAT" ||
       e.path == "/$ACT" || e.path == "/$BAD_CLUSTERS")) {
    return "an exFAT metadata entry (allocation bitmap, up-case table, GUID) fls shows as a file";
  }
  // (No FAT or exFAT name holds a colon.)
  if (e.path.find(':') != std::string::npos) {
    return "a named stream of the file before the colon, read with that file";
  }
  // fls's "r/-" at address 0: a name read from the slack of a folder's index
  // whose entry no longer refers to any record (the end entry of the index
  // was written over its head). Nothing but the name is left: no record,
  // hence no size, times or data.
  if (e.type == "r/-" && e.inode == "0") {
    return "a name left in a folder index's slack that refers to no record (no size, times or data)";
  }
  if (e.path.starts_with("/$OrphanFiles/") && BaseName(e.path).starts_with("OrphanFile-")) {
    return "a name fls makes up for a record that has none";
  }
  return nullptr;
}

// Sector offsets worth giving fls: the image's start and every partition
// mmls finds.
std::vector<std::uint64_t> VolumeOffsets(const std::string& image) {
  std::vector<std::uint64_t> offsets = {0};
  for (const std::uint64_t start : MmlsStarts(image)) {
    if (start != 0) offsets.push_back(start);
  }
  return offsets;
}

// Our volumes by start sector (`solvane partitions --json`), numbered as
// `solvane list` numbers them.
std::map<std::uint64_t, int> OurVolumes(const std::string& image) {
  std::map<std::uint64_t, int> out;
  const clitest::CommandResult r =
      clitest::RunCommand({"timeout", kListTimeout, SOLVANE_CLI_PATH, "partitions", image, "--json"});
  for (const std::string& line : clitest::SplitLines(r.out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("start")) continue;
    out.emplace(j.at("start").get<std::uint64_t>(), j.at("index").get<int>());
  }
  return out;
}

// A path with the first character of each component made "_" (fls writes
// "_" and we write "!" for the lost first character of a deleted 8.3 name)
// and its control characters "^".
std::string LooseKey(int volume, const std::string& path) {
  std::string key = std::to_string(volume) + ":" + path;
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i - 1] == '/' && (key[i] == '!' || key[i] == '_')) key[i] = '_';
    // fls prints a control character of a name as "^".
    if (static_cast<unsigned char>(key[i]) < 0x20) key[i] = '^';
  }
  return key;
}

// Our entries by loose path, and by loose name alone (for fls's orphans).
struct OurIndex {
  const ListRun& run;
  std::multimap<std::string, const ListedFile*> byPath;
  std::multimap<std::string, const ListedFile*> byName;
  explicit OurIndex(const ListRun& ours) : run(ours) {
    for (const ListedFile& f : ours.files) {
      // The recycle bin is shown under a name of its own.
      std::string path = f.path;
      if (path == "/Recycle bin" || path.starts_with("/Recycle bin/")) path.replace(1, 11, "$RECYCLE.BIN");
      byPath.emplace(LooseKey(f.volume, path), &f);
      byName.emplace(LooseKey(f.volume, "/" + BaseName(f.path)), &f);
    }
  }
};

bool SameEntry(const ListedFile& f, const FlsLine& e) {
  // A name whose entry now describes another file: fls prints that file's
  // size.
  return f.dir == e.dir && (e.dir || e.realloc || f.size == e.size);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Whether a long name may be the one an 8.3 alias "XBASE~N.EXT" was made
// from (the alias of a deleted entry, its first character lost): the alias
// keeps the first letters of the long name, upper-cased, without spaces and
// dots, and its extension.
bool AliasOf(const std::string& alias, const std::string& longName) {
  const std::size_t tilde = alias.find('~');
  if (tilde == std::string::npos || tilde < 2) return false;
  const std::size_t aliasDot = alias.rfind('.');
  const std::size_t longDot = longName.rfind('.');
  const std::string aliasExt = aliasDot == std::string::npos ? "" : alias.substr(aliasDot + 1);
  const std::string longExt = longDot == std::string::npos ? "" : Upper(longName.substr(longDot + 1));
  if (!longExt.starts_with(aliasExt)) return false;
  std::string letters;
  for (std::size_t i = 0; i < (longDot == std::string::npos ? longName.size() : longDot); ++i) {
    if (longName[i] != ' ' && longName[i] != '.') letters += longName[i];
  }
  letters = Upper(letters);
  return letters.size() >= tilde && letters.compare(1, tilde - 1, alias, 1, tilde - 1) == 0;
}

// Whether our loose key matches fls's, where fls printed "^" for a
// character of an 8.3 name outside ASCII (ours has the character itself, in
// UTF-8).
bool SameWithFlsCarets(const std::string& ours, const std::string& fls) {
  std::size_t i = 0;
  for (const char c : fls) {
    if (i >= ours.size()) return false;
    const auto b = static_cast<unsigned char>(ours[i]);
    if (c == '^' && b >= 0x80) {
      ++i;
      while (i < ours.size() && (static_cast<unsigned char>(ours[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    if (ours[i] != c) return false;
    ++i;
  }
  return i == ours.size();
}

bool Listed(const OurIndex& ours, int volume, const FlsLine& e) {
  const bool orphan = e.path.starts_with("/$OrphanFiles/");
  const std::string name = BaseName(e.path);
  const auto& index = orphan ? ours.byName : ours.byPath;
  const auto [lo, hi] = index.equal_range(LooseKey(volume, orphan ? "/" + name : e.path));
  for (auto it = lo; it != hi; ++it) {
    if (SameEntry(*it->second, e)) return true;
  }
  for (const ListedFile& f : ours.run.files) {
    if (f.volume != volume || !SameEntry(f, e)) continue;
    // fls gathers the deleted entries whose folder it cannot reach under a
    // folder of its own, by their 8.3 names; we list them where their folder
    // was (a deleted folder read on past its first cluster) or in the
    // lost-files folder, by their long names.
    if (orphan && f.deleted) {
      const std::string ourName = BaseName(f.path);
      if (AliasOf(name, ourName)) return true;
      // An 8.3 name without "~N" is the long name upper-cased.
      if (ourName.size() == name.size() && name.size() > 1 &&
          Upper(ourName).compare(1, std::string::npos, name, 1, std::string::npos) == 0) {
        return true;
      }
    }
    if (!orphan && e.path.find('^') != std::string::npos &&
        SameWithFlsCarets(LooseKey(volume, f.path), LooseKey(volume, e.path))) {
      return true;
    }
    // fls cuts names of more than 240 bytes or so short.
    if (!orphan && name.size() >= 200 && f.path.starts_with(e.path)) return true;
  }
  return false;
}

// Entries fls lists that we do not, image by image, with the reason: those
// we list otherwise on purpose, and those not listed yet (work to do). An
// image missing more than its count fails.
struct KnownMiss {
  const char* image;
  std::size_t count;
  const char* why;
};
const KnownMiss kKnownMisses[] = {
    {"dfir_ntfs/fat_lfn_test.raw.gz", 1,
     "a long name whose checksum does not match the 8.3 entry after it: we list the 8.3 name (SHORT.TXT), as "
     "the system that reads the volume does; fls takes the long name"},
    {"fatcat/infinite-file.img.gz", 1,
     "a deleted 8.3 entry fls names with a long name whose checksum does not match it; we list its 8.3 name"},
    {"dfir_ntfs/fat32_full_test.tgz", 2,
     "names of more than 190 characters that fls prints cut short or with bytes past their end"},
};

// Compares `solvane list` with fls on every volume of image that fls reads,
// prints the image's row of the table and fails on every entry we miss.
void CompareWithFls(const std::string& image, const std::string& label) {
  struct Volume {
    std::uint64_t offset;
    std::vector<FlsLine> entries;
  };
  std::vector<Volume> readable;
  for (const std::uint64_t offset : VolumeOffsets(image)) {
    Volume v{offset, {}};
    if (ReadFls(image, offset, v.entries)) readable.push_back(std::move(v));
  }
  if (readable.empty()) {
    std::printf("fls-listing | %s | fls cannot read it | | |\n", label.c_str());
    GTEST_SKIP() << "fls reads no volume of " << label;
  }

  const ListRun ours = RunList(image);
  const OurIndex index(ours);
  const std::map<std::uint64_t, int> volumes = OurVolumes(image);
  std::size_t flsCount = 0;
  std::size_t ourCount = 0;
  std::vector<std::string> missing;
  std::map<std::string, std::size_t> leftOut;  // reason -> entries
  for (const Volume& v : readable) {
    const auto it = volumes.find(v.offset);
    const int volume = it == volumes.end() ? 0 : it->second;
    for (const ListedFile& f : ours.files) ourCount += f.volume == volume && volume != 0;
    // The deleted folders fls shows, and the entries we list by fls's address.
    std::set<std::string> deletedDirs;
    std::set<std::string> listedInodes;
    std::vector<const FlsLine*> notListed;
    // Folders fls enters a second time through a loop: the same entry (its
    // address) shown again below itself.
    std::set<std::string> repeatedDirs;
    std::map<std::string, std::string> firstDirPath;  // address -> first path
    for (const FlsLine& e : v.entries) {
      if (!e.dir || e.inode.empty()) continue;
      const auto [first, fresh] = firstDirPath.emplace(e.inode, e.path);
      if (!fresh && e.path.starts_with(first->second + "/")) repeatedDirs.insert(e.path);
    }
    for (const FlsLine& e : v.entries) {
      if (e.dir && e.deleted) deletedDirs.insert(e.path + "/");
      if (const char* why = NotAFile(e)) {
        ++leftOut[why];
        continue;
      }
      ++flsCount;
      if (volume != 0 && Listed(index, volume, e)) {
        listedInodes.insert(e.inode);
      } else {
        notListed.push_back(&e);
      }
    }
    for (const FlsLine* e : notListed) {
      // A moved folder's old entry, deleted, names the clusters of the live
      // one: fls shows the live folder's entries under both, we under the
      // live folder only.
      const bool underDeleted = std::any_of(deletedDirs.begin(), deletedDirs.end(),
                                            [&](const std::string& d) { return e->path.starts_with(d); });
      if (underDeleted && !e->inode.empty() && listedInodes.contains(e->inode)) {
        ++leftOut["an entry of a moved folder fls also shows under the folder's old, deleted entry"];
        --flsCount;
        continue;
      }
      const bool inRepeat = std::any_of(repeatedDirs.begin(), repeatedDirs.end(), [&](const std::string& d) {
        return e->path == d || e->path.starts_with(d + "/");
      });
      if (inRepeat && !e->inode.empty() && listedInodes.contains(e->inode)) {
        ++leftOut["an entry fls shows a second time, inside a folder that closes a loop (entered once by us)"];
        --flsCount;
        continue;
      }
      missing.push_back("@" + std::to_string(v.offset) + " " + (e->deleted ? "deleted " : "") + e->path +
                        (e->dir ? "/" : " (" + std::to_string(e->size) + " bytes)"));
    }
  }
  const KnownMiss* known = nullptr;
  for (const KnownMiss& k : kKnownMisses) {
    if (label == k.image) known = &k;
  }
  std::printf("fls-listing | %s | %zu | %zu | %zu | %s\n", label.c_str(), flsCount, ourCount, missing.size(),
              known != nullptr ? known->why : "");
  for (const auto& [why, n] : leftOut) std::printf("  left out %zu: %s\n", n, why.c_str());
  std::string list;
  for (std::size_t i = 0; i < missing.size() && i < 40; ++i) list += "\n  " + missing[i];
  EXPECT_LE(missing.size(), known != nullptr ? known->count : 0)
      << missing.size() << " of " << flsCount << " entries fls lists are not listed:" << list << "\n"
      << ours.err;
}

class PublicListing : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicListing, ListsEveryFileAndFolderFlsLists) {
  const PublicCase c = GetParam();
  SOLVANE_REQUIRE_TOOL("fls");
  SOLVANE_REQUIRE_TOOL("mmls");
  const std::string image = PublicImage(c.rel, c.member, c.unpackAs);
  if (image.empty()) GTEST_SKIP() << c.rel << " is not available";
  CompareWithFls(image, c.rel);
}

// The images the fixture scripts make with the real tools.
class FixtureListing : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureListing, ListsEveryFileAndFolderFlsLists) {
  SOLVANE_REQUIRE_TOOL("fls");
  SOLVANE_REQUIRE_TOOL("mmls");
  SOLVANE_FIXTURE_IMAGE(image, GetParam());
  CompareWithFls(image, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureListing,
                         ::testing::Values("mbr_primary", "mbr_logical", "gpt", "odd_volumes", "lost_parts",
                                           "fat32_volume", "fat_listing", "exfat_listing", "ntfs_listing",
                                           "fat_tree_cases", "exfat_cases", "fat_sectors"));

// The images of the public folder: volumes and whole disks. (The boot
// sectors, MFT and journal files alone are no volumes.)
const PublicCase kImages[] = {
    {"dfir_ntfs/exfat_encrypted.raw.gz"},
    {"dfir_ntfs/exfat_lin_part.raw.gz"},
    {"dfir_ntfs/exfat_orphan.raw.gz"},
    {"dfir_ntfs/exfat_win.raw.gz"},
    {"dfir_ntfs/fat12.raw.gz"},
    {"dfir_ntfs/fat16.raw.gz"},
    {"dfir_ntfs/fat16_moved.raw.gz"},
    {"dfir_ntfs/fat32_full_test.tgz", "fat32_full_test.raw"},
    {"dfir_ntfs/fat32_loop.raw.gz"},
    {"dfir_ntfs/fat32_small.raw.gz"},
    {"dfir_ntfs/fat64.raw.gz"},
    {"dfir_ntfs/fat_deleted_dir.raw.gz"},
    {"dfir_ntfs/fat_deleted_dir_2.raw.gz"},
    {"dfir_ntfs/fat_dir.raw.gz"},
    {"dfir_ntfs/fat_lfn_test.raw.gz"},
    {"dfir_ntfs/fat_noloop.raw.gz"},
    {"dfir_ntfs/fat_unusual_cluster.raw.gz"},
    {"dfir_ntfs/fat_unusual_label.raw.gz"},
    {"dfir_ntfs/gpt-512-0p.raw.gz"},
    {"dfir_ntfs/gpt-512-3p.raw.gz"},
    {"dfir_ntfs/mbr-4096-p1e0.bin.gz"},
    {"dfir_ntfs/mbr-4096-p1e1.bin.gz"},
    {"dfir_ntfs/mbr-512-p1e2.bin.gz"},
    {"dfir_ntfs/mbr-512-p1e2_2.bin.gz"},
    {"dfir_ntfs/mbr-win-512.raw.tgz", "mbr-win-512.raw"},
    {"dfir_ntfs/ntfs3.raw.gz"},
    {"dfir_ntfs/ntfs3_attrlist.raw.gz"},
    {"dfir_ntfs/ntfs_index.raw.gz"},
    {"dfir_ntfs/win_exfat_7.raw.gz"},
    {"fatcat/deleted.img.gz"},
    {"fatcat/directory-loop.img.gz"},
    {"fatcat/empty.img.gz"},
    {"fatcat/fake-big-disk-1T.img.gz"},
    {"fatcat/full-fat.img.gz"},
    {"fatcat/hello-world.img.gz"},
    {"fatcat/infinite-file.img.gz"},
    {"fatcat/repair.img.gz"},
    {"fatcat/two-file-same-cluster.img.gz"},
    {"rust-fatfs/fat12.img.gz"},
    {"rust-fatfs/fat16.img.gz"},
    {"dosfstools/check-bad_names.fsck.xxd"},
    {"dosfstools/check-chain_to_free_cluster.fsck.xxd"},
    {"dosfstools/check-chain_to_other_file.fsck.xxd"},
    {"dosfstools/check-chain_too_long.fsck.xxd"},
    {"dosfstools/check-circular_chain.fsck.xxd"},
    {"dosfstools/check-dot_entries.fsck.xxd"},
    {"dosfstools/check-duplicate_names.fsck.xxd"},
    {"dosfstools/check-encryption_with_duplicate_dirent.fsck.xxd"},
    {"dosfstools/check-encryption_with_invalid_83.fsck.xxd"},
    {"dosfstools/check-fat12_first_cluster.fsck.xxd"},
    {"dosfstools/check-fat16_dos_cln_shut.fsck.xxd"},
    {"dosfstools/check-fat16_first_cluster.fsck.xxd"},
    {"dosfstools/check-fat32_dos_cln_shut.fsck.xxd"},
    {"dosfstools/check-fat32_first_cluster.fsck.xxd"},
    {"dosfstools/check-huge.fsck.xxd"},
    {"dosfstools/check-label-different.fsck.xxd"},
    {"dosfstools/check-label-only-boot.fsck.xxd"},
    {"dosfstools/check-label-only-root.fsck.xxd"},
#define SOLVANE_EXFATPROGS(name) \
  { "exfatprogs/" name "/exfat.img.tar.xz", "exfat.img", "exfatprogs_" name ".img" }
    SOLVANE_EXFATPROGS("2tb_disk"),
    SOLVANE_EXFATPROGS("bad_bitmap"),
    SOLVANE_EXFATPROGS("bad_bitmap_size"),
    SOLVANE_EXFATPROGS("bad_dentries"),
    SOLVANE_EXFATPROGS("bad_dentries2"),
    SOLVANE_EXFATPROGS("bad_file_size"),
    SOLVANE_EXFATPROGS("bad_first_clu"),
    SOLVANE_EXFATPROGS("bad_num_chain"),
    SOLVANE_EXFATPROGS("bad_root"),
    SOLVANE_EXFATPROGS("bs_bad_csum"),
    SOLVANE_EXFATPROGS("de_bad_csum"),
    SOLVANE_EXFATPROGS("duplicate_clu"),
    SOLVANE_EXFATPROGS("duplicated_name"),
    SOLVANE_EXFATPROGS("file_invalid_clus"),
    SOLVANE_EXFATPROGS("invalid_name"),
    SOLVANE_EXFATPROGS("large_file_invalid_clus"),
    SOLVANE_EXFATPROGS("loop_chain"),
    SOLVANE_EXFATPROGS("rename_dot_entry"),
    SOLVANE_EXFATPROGS("unused-dentries"),
#undef SOLVANE_EXFATPROGS
};

std::string CaseName(const ::testing::TestParamInfo<PublicCase>& info) {
  std::string rel = info.param.rel;
  for (const char* suffix : {".raw.gz", ".img.gz", ".bin.gz", ".fsck.xxd", "/exfat.img.tar.xz", ".raw.tgz", ".tgz"}) {
    if (rel.ends_with(suffix)) {
      rel.resize(rel.size() - std::string(suffix).size());
      break;
    }
  }
  std::string name;
  for (const char c : rel) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Public, PublicListing, ::testing::ValuesIn(kImages), CaseName);

}  // namespace
}  // namespace solvane::listtest
