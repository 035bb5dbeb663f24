// `solvane partitions` on disk images made by sfdisk/sgdisk and the mkfs
// tools, checked against The Sleuth Kit: every partition mmls lists that lies
// inside the image and holds a file system fsstat reads (whatever its size),
// or is big enough to list without one (MBR entries of 102400 sectors or
// more, GPT entries whose last LBA exceeds the first by 102400 or more), is
// listed at the same start, with the file system fsstat finds there and the
// size the file system gives itself (never more than the partition); what is
// left of the image between them, in stretches over 102400 sectors, is listed
// as regions.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

using u64 = std::uint64_t;

constexpr u64 kMinSectors = 102400;  // 50 MiB: smaller partitions and gaps are not listed
// A listed gap may differ from the space the listed partitions leave by up
// to one alignment unit at either end: a gap in front of a logical partition
// ends at its EBR, 1 MiB before the partition; one after a volume starts
// where the partition ends, which may be past where the file system says it
// ends (the NTFS boot-sector copy in the last sector, FAT rounding).
constexpr u64 kGapTolerance = 2048;
constexpr const char* kCliTimeout = "120";

struct Listed {
  int kind = 0;
  u64 start = 0;
  u64 sectors = 0;
  std::string fs;
  bool boot = false;
};

struct Listing {
  int exitCode = -1;
  std::string text;
  std::vector<Listed> records;
};

Listing RunPartitions(const std::string& source) {
  Listing l;
  const CommandResult r = RunCommand({"timeout", kCliTimeout, SOLVANE_CLI_PATH, "partitions", source, "--json"});
  l.exitCode = r.exitCode;
  l.text = r.out + r.err;
  for (const std::string& line : SplitLines(r.out)) {
    if (line.empty()) continue;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    l.records.push_back({j.value("kind", 0), j.value("start", u64{0}), j.value("sectors", u64{0}),
                         j.value("fs", std::string()), j.value("boot", false)});
  }
  return l;
}

struct TableEntry {
  u64 start = 0;
  u64 length = 0;
  std::string description;
};

struct Table {
  bool found = false;  // mmls recognised a partition table
  bool gpt = false;
  std::vector<TableEntry> entries;  // allocated partitions only
  std::string text;
};

Table Mmls(const std::string& image) {
  Table t;
  const CommandResult r = RunCommand({"mmls", image});
  t.text = r.out + r.err;
  if (r.exitCode != 0) return t;
  t.found = true;
  t.gpt = r.out.find("GUID Partition Table") != std::string::npos;
  static const std::regex row(R"(^\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
  for (const std::string& line : SplitLines(r.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string slot = m[1];
    if (slot == "Meta" || slot.find("---") != std::string::npos) continue;
    t.entries.push_back({std::stoull(m[2]), std::stoull(m[4]), m[5]});
  }
  return t;
}

struct FsFacts {
  std::string fs;  // as solvane names them
  u64 sectors = 0;
};

std::optional<FsFacts> Fsstat(const std::string& image, u64 start) {
  const CommandResult r = RunCommand({"fsstat", "-o", std::to_string(start), image});
  if (r.exitCode != 0) return std::nullopt;
  FsFacts f;
  std::optional<u64> total;       // FAT "Total Range", NTFS "Total Sector Range"
  std::optional<u64> firstRange;  // exFAT: the first "Range", in the sector layout
  u64 sectorBytes = 512;          // fsstat counts in the file system's own sectors
  static const std::regex type(R"(^File System Type: (\S+))");
  static const std::regex sectorSize(R"(^Sector Size: (\d+)$)");
  static const std::regex range(R"(^(Total |Total Sector )?Range: 0 - (\d+)$)");
  for (const std::string& line : SplitLines(r.out)) {
    std::smatch m;
    if (f.fs.empty() && std::regex_search(line, m, type)) {
      const std::string t = m[1];
      if (t == "FAT12" || t == "FAT16" || t == "FAT32" || t == "NTFS" || t == "exFAT") f.fs = t;
    } else if (std::regex_match(line, m, sectorSize)) {
      sectorBytes = std::stoull(m[1]);
    } else if (std::regex_match(line, m, range)) {
      const u64 last = std::stoull(m[2]);
      if (m[1].matched && !total) total = last + 1;
      if (!m[1].matched && !firstRange) firstRange = last + 1;
    }
  }
  if (f.fs.empty()) return std::nullopt;
  if (f.fs == "exFAT") {
    if (!firstRange) return std::nullopt;
    f.sectors = *firstRange;
  } else {
    if (!total) return std::nullopt;
    f.sectors = *total;
  }
  if (sectorBytes % 512 != 0 || sectorBytes == 0) return std::nullopt;
  f.sectors *= sectorBytes / 512;
  return f;
}

struct Expected {
  u64 start = 0;
  u64 sectors = 0;
  std::string fs;
};

struct ImageCase {
  const char* name;
  // Partitions whose file system the boot-sector tests refuse although
  // fsstat reads it: listed with no file system, at the partition's size.
  std::set<u64> refused;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class PartitionsMatchSleuthKit : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PartitionsMatchSleuthKit, SameStartSizeAndFileSystem) {
  const ImageCase& c = GetParam();
  SOLVANE_FIXTURE_IMAGE(image, c.name);
  SOLVANE_REQUIRE_TOOL("mmls");
  SOLVANE_REQUIRE_TOOL("fsstat");
  const u64 imageSectors = std::filesystem::file_size(image) / 512;

  const Table table = Mmls(image);
  std::vector<TableEntry> entries = table.entries;
  // No table: the image is one volume (or nothing) from sector 0.
  if (!table.found) entries.push_back({0, imageSectors, "whole image"});

  std::vector<Expected> parts;
  for (const TableEntry& e : entries) {
    const bool bigEnough = table.gpt ? e.length > kMinSectors : e.length >= kMinSectors;
    if (e.start + e.length > imageSectors) continue;
    if (e.description.find("(0xee)") != std::string::npos) continue;  // a GPT's protective entry
    Expected x{e.start, e.length, ""};
    if (!c.refused.contains(e.start)) {
      if (auto f = Fsstat(image, e.start)) {
        x.fs = f->fs;
        x.sectors = std::min(f->sectors, e.length);
      }
    }
    if (x.fs.empty() && !bigEnough) continue;
    parts.push_back(x);
  }
  std::sort(parts.begin(), parts.end(), [](const Expected& a, const Expected& b) { return a.start < b.start; });

  // The gaps: what the listed partitions leave of the image.
  std::vector<Expected> gaps;
  u64 at = 0;
  for (const Expected& p : parts) {
    if (p.start > at && p.start - at > kMinSectors) gaps.push_back({at, p.start - at, ""});
    at = std::max(at, p.start + p.sectors);
  }
  if (imageSectors > at && imageSectors - at > kMinSectors) gaps.push_back({at, imageSectors - at, ""});

  const Listing listing = RunPartitions(image);
  SCOPED_TRACE("mmls:\n" + table.text + "\nsolvane partitions:\n" + listing.text);
  ASSERT_EQ(listing.exitCode, 0);

  for (std::size_t i = 0; i < listing.records.size(); ++i) {
    const Listed& r = listing.records[i];
    EXPECT_LE(r.start + r.sectors, imageSectors) << "record at " << r.start << " runs past the image's end";
    if (i > 0) {
      const Listed& prev = listing.records[i - 1];
      EXPECT_LE(prev.start + prev.sectors, r.start)
          << "records at " << prev.start << " and " << r.start << " overlap or are out of order";
    }
  }

  std::vector<bool> used(listing.records.size(), false);
  for (const Expected& p : parts) {
    auto it = std::find_if(listing.records.begin(), listing.records.end(),
                           [&](const Listed& r) { return r.start == p.start; });
    if (it == listing.records.end()) {
      ADD_FAILURE() << "partition at " << p.start << " (" << p.sectors << " sectors, '" << p.fs << "') not listed";
      continue;
    }
    used[static_cast<std::size_t>(it - listing.records.begin())] = true;
    EXPECT_EQ(it->sectors, p.sectors) << "partition at " << p.start;
    EXPECT_EQ(it->fs, p.fs) << "partition at " << p.start;
    // A recognised volume, or a boot sector the tests refuse (it still ends
    // with 55 AA): a partition, not a plain region.
    if (!p.fs.empty() || c.refused.contains(p.start)) {
      EXPECT_EQ(it->kind, 3) << "partition at " << p.start;
    }
  }

  for (const Expected& g : gaps) {
    const u64 gEnd = g.start + g.sectors;
    int matches = 0;
    for (std::size_t i = 0; i < listing.records.size(); ++i) {
      const Listed& r = listing.records[i];
      if (used[i]) continue;
      const u64 rEnd = r.start + r.sectors;
      const u64 startOff = r.start > g.start ? r.start - g.start : g.start - r.start;
      const u64 endOff = rEnd > gEnd ? rEnd - gEnd : gEnd - rEnd;
      if (startOff > kGapTolerance || endOff > kGapTolerance) continue;
      used[i] = true;
      ++matches;
      EXPECT_GT(r.sectors, kMinSectors) << "gap at " << r.start;
      EXPECT_EQ(r.kind, 2) << "gap at " << r.start;
      EXPECT_EQ(r.fs, "") << "gap at " << r.start;
    }
    EXPECT_EQ(matches, 1) << "gap [" << g.start << ", " << gEnd << ") should be listed once as a region";
  }
  for (std::size_t i = 0; i < listing.records.size(); ++i) {
    if (!used[i]) {
      ADD_FAILURE() << "unexpected record at " << listing.records[i].start << ", " << listing.records[i].sectors
                    << " sectors, kind " << listing.records[i].kind;
    }
  }
}

// The fixtures of tests/fixtures/images, each showing one thing.
const ImageCase kImages[] = {
    {"mbr_primary", {}},      // primaries, a hole, a small partition, free end
    {"mbr_logical", {}},      // logical partitions with a hole between them
    {"gpt", {}},              // GPT with the 50 MiB boundary on both sides
    {"mbr_nogeom", {}},       // FAT16 and NTFS made without a disk geometry
    {"odd_volumes", {}},      // FAT12, 2048-byte sectors, FAT32 without its text, NTFS records as clusters and 4K
    {"fat32_volume", {}},     // a volume without a partition table
    {"ebr_loop", {}},         // an EBR chain that links back to its start
    {"gpt_cut", {}},          // a GPT entry beyond the image's end
    {"gpt_short_array", {}},  // a GPT entry array cut short by the image's end
    {"empty", {}},            // 0 bytes
};

INSTANTIATE_TEST_SUITE_P(Fixtures, PartitionsMatchSleuthKit, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(Partitions, BootFlagComesFromTheEntry) {
  SOLVANE_FIXTURE_IMAGE(image, "mbr_primary");
  const Listing listing = RunPartitions(image);
  ASSERT_EQ(listing.exitCode, 0) << listing.text;
  ASSERT_FALSE(listing.records.empty());
  for (const Listed& r : listing.records) EXPECT_EQ(r.boot, r.start == 2048) << "record at " << r.start;
}

// A loop device over an image is a block device: read with direct I/O, its
// size from the kernel. It must list exactly what the image file lists.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    const CommandResult r = RunCommand({"losetup", "--read-only", "--find", "--show", image});
    if (r.exitCode == 0 && !r.out.empty()) path_ = SplitLines(r.out)[0];
  }
  ~LoopDevice() {
    if (!path_.empty()) RunCommand({"losetup", "-d", path_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Partitions, BlockDeviceListsWhatTheImageLists) {
  SOLVANE_FIXTURE_IMAGE(image, "mbr_primary");
  SOLVANE_REQUIRE_ROOT();
  SOLVANE_REQUIRE_TOOL("losetup");
  LoopDevice loop(image);
  if (loop.path().empty()) GTEST_SKIP() << "no free loop device";
  const Listing fromImage = RunPartitions(image);
  const Listing fromDevice = RunPartitions(loop.path());
  ASSERT_EQ(fromDevice.exitCode, 0) << fromDevice.text;
  ASSERT_EQ(fromDevice.records.size(), fromImage.records.size()) << fromImage.text << "\n" << fromDevice.text;
  for (std::size_t i = 0; i < fromImage.records.size(); ++i) {
    EXPECT_EQ(fromDevice.records[i].start, fromImage.records[i].start);
    EXPECT_EQ(fromDevice.records[i].sectors, fromImage.records[i].sectors);
    EXPECT_EQ(fromDevice.records[i].fs, fromImage.records[i].fs);
    EXPECT_EQ(fromDevice.records[i].kind, fromImage.records[i].kind);
  }
}

// SHA-256 of a sparse image's data, with the position and length of every
// data extent hashed too, so a write anywhere (zeros into a hole included)
// changes it; reads only the data, not gigabytes of holes.
std::string SparseSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data after `at`
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      ok = false;
      break;
    }
    const u64 extent[2] = {static_cast<u64>(data), static_cast<u64>(hole - data)};
    EVP_DigestUpdate(ctx, extent, sizeof extent);
    for (off_t pos = data; pos < hole;) {
      const ssize_t n = ::pread(fd, buffer.data(), std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())), pos);
      if (n <= 0) {
        ok = false;
        break;
      }
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
      pos += n;
    }
    if (!ok) break;
    at = hole;
  }
  const u64 size = static_cast<u64>(::lseek(fd, 0, SEEK_END));
  EVP_DigestUpdate(ctx, &size, sizeof size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// The program never writes to what it reads.
TEST(Partitions, LeavesTheSourceUnchanged) {
  for (const ImageCase& c : kImages) {
    SCOPED_TRACE(c.name);
    std::string image;
    std::string why;
    if (fixtures::FindFixture(c.name, image, why) != fixtures::FixtureState::kReady) continue;
    const std::string before = SparseSha256(image);
    ASSERT_EQ(before.size(), 64u);
    const auto mtime = std::filesystem::last_write_time(image);
    RunCommand({"timeout", kCliTimeout, SOLVANE_CLI_PATH, "partitions", image});
    RunCommand({"timeout", kCliTimeout, SOLVANE_CLI_PATH, "partitions", image, "--json"});
    EXPECT_EQ(SparseSha256(image), before);
    EXPECT_EQ(std::filesystem::last_write_time(image), mtime);
  }
}

}  // namespace
}  // namespace solvane::clitest
