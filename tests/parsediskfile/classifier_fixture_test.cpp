// The classifier's counters over fixture volumes made by the real tools,
// compared with what The Sleuth Kit reads from the same images: boot
// sectors, NTFS file and index records, FAT directory sectors and exFAT
// directory runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "filetypes/filetypes.h"
#include "fixtures/fixture_paths.h"
#include "parsediskfile/classifier.h"
#include "parsediskfile/fsallocmap.h"
#include "parsefilesystem/parsefat/exfatentries.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

namespace solvane {
namespace {

using namespace std::chrono_literals;

class QuietFrontEnd : public ScanFrontEnd {
 public:
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

struct ScanResult {
  ScanCounters counters;
  std::vector<SignatureHit> structures;
  std::shared_ptr<SectorClassifier> classifier;
};

// A whole deep scan of image with the classifier and nothing else.
ScanResult ScanImage(const std::string& image) {
  BuildFileTypeCatalogue();
  PartInfo device;
  device.DevicePath = device.SourcePath = image;
  device.DisplayName = u"fixture";
  device.DevKind = DeviceKind::kImage;
  device.DevSectors = std::filesystem::file_size(image) / kSectorBytes;
  device.SectorCount = device.DevSectors;
  SetCurrDevice(device);

  ScanResult result;
  result.classifier = MakeSectorClassifier();
  ScanSetup setup;
  setup.mode = ScanMode::kDeepScan;
  setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  setup.plugins.classifier = result.classifier;
  setup.assemblyDelay = 0ms;
  ScanStateCell state{kScanRunning};
  QuietFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  {
    DiskScan scan(state, setup, &frontEnd, mailbox);
    scan.Start();
    scan.Join();
    result.counters = scan.Counters();
  }
  EXPECT_EQ(state.load(), kScanFinished);
  result.structures = result.classifier->Store().CollectHits(true, false, device);
  return result;
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<u64> Numbers(const std::string& text) {
  std::vector<u64> v;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), ::isdigit)) v.push_back(std::stoull(word));
  }
  return v;
}

// The clusters (or sectors, for FAT) istat lists under the attribute line
// that contains `attribute` (the whole list when attribute is empty).
std::vector<u64> IstatUnits(const std::string& image, u64 offset, u64 inode, const std::string& attribute) {
  const std::string text =
      Run("istat -o " + std::to_string(offset) + " '" + image + "' " + std::to_string(inode) + " 2>/dev/null");
  std::istringstream in(text);
  std::string line;
  bool inList = false;
  std::string units;
  while (std::getline(in, line)) {
    if (inList) {
      if (line.rfind("Type:", 0) == 0 || line.empty()) {
        if (!attribute.empty()) break;
        continue;
      }
      units += line + " ";
      continue;
    }
    if (attribute.empty() ? (line.rfind("Sectors:", 0) == 0 || line.rfind("Direct Blocks:", 0) == 0)
                          : line.find(attribute) != std::string::npos) {
      inList = true;
    }
  }
  return Numbers(units);
}

// Inodes of every directory fls sees, deleted ones included (and the root).
std::vector<u64> Directories(const std::string& image, u64 offset, u64 root) {
  std::vector<u64> dirs{root};
  const std::string text = Run("fls -r -D -o " + std::to_string(offset) + " '" + image + "' 2>/dev/null");
  std::istringstream in(text);
  std::string line;
  const std::regex entry(R"(d/d \*? *(\d+)[-:])");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) dirs.push_back(std::stoull(m[1]));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::vector<u8> ReadSectors(const std::string& image, u64 lba, u64 count) {
  std::vector<u8> bytes(count * kSectorBytes, 0);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * kSectorBytes));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::set<u64> LbasOf(const std::vector<SignatureHit>& hits, u32 type) {
  std::set<u64> s;
  for (const SignatureHit& h : hits) {
    if (h.type == type) s.insert(h.lba);
  }
  return s;
}

std::string Missing(const std::set<u64>& want, const std::set<u64>& have) {
  std::string out;
  for (u64 v : want) {
    if (!have.count(v)) out += std::to_string(v) + " ";
  }
  return out;
}

// Whether a 1024-byte MFT record (as stored, before its fix-up) is a base
// record holding a $FILE_NAME: $STANDARD_INFORMATION and $FILE_NAME among
// its attributes, walked from the header's first-attribute offset.
bool RecordHasName(const u8* record) {
  const ByteView r(record, 1024);
  if (!r.Equals(0, "FILE")) return false;
  std::vector<u8> copy(record, record + 1024);
  const std::size_t usa = r.U16(4);
  if (usa + 6 <= 1024) {
    copy[510] = copy[usa + 2];
    copy[511] = copy[usa + 3];
    copy[1022] = copy[usa + 4];
    copy[1023] = copy[usa + 5];
  }
  const ByteView fixed(copy.data(), copy.size());
  bool standardInfo = false;
  for (std::size_t pos = fixed.U16(0x14); pos + 16 <= 1024;) {
    const u32 type = fixed.U32(pos);
    const u32 length = fixed.U32(pos + 4);
    if (type == 0xFFFFFFFF || length == 0) break;
    if (type == 0x10) standardInfo = true;
    if (type == 0x30) return standardInfo;
    pos += length;
  }
  return false;
}

u32 NamedRecords(const std::string& bytes) {
  u32 n = 0;
  for (std::size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
    n += RecordHasName(reinterpret_cast<const u8*>(bytes.data() + at)) ? 1 : 0;
  }
  return n;
}

std::string Tsk(const std::string& tool, u64 offset, const std::string& image, const std::string& args) {
  return Run(tool + " -o " + std::to_string(offset) + " '" + image + "' " + args + " 2>/dev/null");
}

// The sectors (absolute) of every directory of a FAT or exFAT volume at
// offset, root (inode 2) included, whose first entry is in use or deleted.
std::set<u64> DirSectorsWithEntries(const std::string& image, u64 offset) {
  std::set<u64> sectors;
  std::ifstream in(image, std::ios::binary);
  for (u64 inode : Directories(image, offset, 2)) {
    for (u64 s : IstatUnits(image, offset, inode, "")) {
      const u64 lba = offset + s;
      u8 first[4] = {};
      in.seekg(static_cast<std::streamoff>(lba * kSectorBytes));
      in.read(reinterpret_cast<char*>(first), 4);
      if (first[0] != 0) sectors.insert(lba);
    }
  }
  return sectors;
}

class ClassifierOnFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    SOLVANE_REQUIRE_TOOL("fls");
    SOLVANE_REQUIRE_TOOL("istat");
    SOLVANE_REQUIRE_TOOL("icat");
  }
};

TEST_F(ClassifierOnFixtures, NtfsVolume) {
  SOLVANE_FIXTURE_IMAGE(image, "ntfs_listing");
  constexpr u64 kStart = 2048;
  const ScanResult r = ScanImage(image);
  const ScanCounters& c = r.counters;
  // The boot sector and its copy in the volume's last sector.
  EXPECT_EQ(c.ntfsBoots, 2u);
  EXPECT_EQ(LbasOf(r.structures, 223), (std::set<u64>{kStart, kStart + 204799}));
  EXPECT_EQ(LbasOf(r.structures, 221), (std::set<u64>{0}));
  EXPECT_EQ(c.ebrs + c.fatBoots + c.exfatBoots + c.fatDirSectors + c.exfatDirSectors, 0u);

  // File records: every MFT record that carries a name, and the copies of
  // the first four in $MFTMirr. Records formatted but never used hold no
  // name and are not kept.
  const u32 inMft = NamedRecords(Tsk("icat", kStart, image, "0"));
  const u32 inMirror = NamedRecords(Tsk("icat", kStart, image, "1"));
  ASSERT_GT(inMft, 600u);
  EXPECT_EQ(inMirror, 4u);
  EXPECT_EQ(c.fileRecords, inMft + inMirror);
  EXPECT_EQ(LbasOf(r.structures, 224).size(), c.fileRecords);

  // Index records: the INDX blocks of every directory's $INDEX_ALLOCATION,
  // each hit naming its directory.
  std::map<u32, u32> expected;
  u32 total = 0;
  for (u64 dir : Directories(image, kStart, 5)) {
    const std::string alloc = Tsk("icat", kStart, image, std::to_string(dir) + "-160");
    for (std::size_t at = 0; at + 4096 <= alloc.size(); at += 4096) {
      if (alloc.compare(at, 4, "INDX") == 0) {
        ++expected[static_cast<u32>(dir)];
        ++total;
      }
    }
  }
  ASSERT_GT(total, 10u);
  EXPECT_EQ(c.indexRecords, total);
  std::map<u32, u32> byParent;
  for (const SignatureHit& h : r.structures) {
    if (h.type == 225) ++byParent[h.details];
  }
  EXPECT_EQ(byParent, expected);
}

TEST_F(ClassifierOnFixtures, FatVolumes) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_listing");
  constexpr u64 kFat16 = 2048;
  constexpr u64 kFat32 = 126976;
  const ScanResult r = ScanImage(image);
  const ScanCounters& c = r.counters;
  // FAT16 boot sector; FAT32 boot sector and its backup at sector 6.
  EXPECT_EQ(c.fatBoots, 3u);
  EXPECT_EQ(LbasOf(r.structures, 226), (std::set<u64>{kFat16}));
  EXPECT_EQ(LbasOf(r.structures, 227), (std::set<u64>{kFat32, kFat32 + 6}));
  EXPECT_EQ(LbasOf(r.structures, 221), (std::set<u64>{0}));
  // The first FAT32 table (the second is where the first one ends).
  const std::string fsstat = Tsk("fsstat", kFat32, image, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsstat, m, std::regex(R"(\* FAT 0: (\d+) - (\d+))")));
  EXPECT_EQ(LbasOf(r.structures, 228), (std::set<u64>{kFat32 + std::stoull(m[1])}));
  for (const SignatureHit& h : r.structures) {
    if (h.type == 228) {
      EXPECT_EQ(h.size, (std::stoull(m[2]) - std::stoull(m[1]) + 1) * kSectorBytes);
    }
  }

  // Directory sectors: every sector of every directory (deleted ones
  // included) that holds an entry. The scan may find a few more: the last
  // sector of a text file whose first 32 bytes happen to read as one valid
  // short entry followed by zeros.
  std::set<u64> expected = DirSectorsWithEntries(image, kFat16);
  const std::set<u64> fat32 = DirSectorsWithEntries(image, kFat32);
  expected.insert(fat32.begin(), fat32.end());
  const std::set<u64> found = LbasOf(r.structures, 229);
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(Missing(expected, found), "");
  EXPECT_EQ(found.size(), c.fatDirSectors);
  EXPECT_LE(found.size() - expected.size(), 4u) << "extra: " << Missing(found, expected);
  for (u64 lba : found) {
    if (expected.count(lba) != 0) continue;
    const std::vector<u8> s = ReadSectors(image, lba, 1);
    EXPECT_TRUE(std::all_of(s.begin() + 32, s.end(), [](u8 b) { return b == 0; })) << lba;
  }
  EXPECT_EQ(c.ntfsBoots + c.fileRecords + c.indexRecords + c.exfatBoots + c.exfatDirSectors, 0u);
}

// Boot sectors as formatters write them on image files and small cards
// (no disk geometry, or 32 sectors a track with 2, 8 or 64 heads), a FAT12,
// a FAT16 of 2048-byte sectors, a FAT32 without its type text, NTFS with
// records given as clusters or 4096 bytes long: each volume's boot sector is
// found at its start with its kind (FAT12 with FAT16), and the only other
// boot-sector hits are the backup copies (FAT32 at +6, NTFS in the last
// sector).
TEST_F(ClassifierOnFixtures, BootSectorsWhateverTheirGeometry) {
  for (const char* name : {"odd_volumes", "mbr_nogeom"}) {
    SCOPED_TRACE(name);
    SOLVANE_FIXTURE_IMAGE(image, name);
    const fixtures::Manifest manifest = fixtures::ReadManifest(name);
    ASSERT_FALSE(manifest.volumes.empty());
    const ScanResult r = ScanImage(image);
    std::map<u64, u32> bootHits;  // lba -> kind
    for (const SignatureHit& h : r.structures) {
      if (h.type == 223 || h.type == 226 || h.type == 227 || h.type == 230) bootHits[h.lba] = h.type;
    }
    for (const fixtures::ManifestVolume& v : manifest.volumes) {
      const u32 want = v.fs == "ntfs" ? 223 : v.fs == "fat32" ? 227 : v.fs == "exfat" ? 230 : 226;
      const auto it = bootHits.find(v.start);
      ASSERT_NE(it, bootHits.end()) << v.fs << " at " << v.start;
      EXPECT_EQ(it->second, want) << v.fs << " at " << v.start;
    }
    for (const auto& [lba, type] : bootHits) {
      bool known = false;
      for (const fixtures::ManifestVolume& v : manifest.volumes) {
        known = known || lba == v.start || (type == 227 && v.fs == "fat32" && lba == v.start + 6) ||
                (type == 223 && v.fs == "ntfs" && lba >= v.start + v.sectors - 8 && lba < v.start + v.sectors);
      }
      EXPECT_TRUE(known) << "a boot sector of kind " << type << " at " << lba << " that starts or backs up no volume";
    }
    EXPECT_EQ(r.counters.ntfsBoots + r.counters.fatBoots + r.counters.exfatBoots, bootHits.size());
  }
}

TEST_F(ClassifierOnFixtures, ExfatVolume) {
  SOLVANE_FIXTURE_IMAGE(image, "exfat_listing");
  constexpr u64 kStart = 2048;
  const ScanResult r = ScanImage(image);
  const ScanCounters& c = r.counters;
  // The boot sector and its backup 12 sectors on.
  EXPECT_EQ(c.exfatBoots, 2u);
  EXPECT_EQ(LbasOf(r.structures, 230), (std::set<u64>{kStart, kStart + 12}));

  // Directory runs: one hit at the first sector of each run of consecutive
  // directory sectors holding entries.
  const std::set<u64> sectors = DirSectorsWithEntries(image, kStart);
  std::set<u64> runStarts;
  for (u64 lba : sectors) {
    if (sectors.count(lba - 1) == 0) runStarts.insert(lba);
  }
  ASSERT_GT(runStarts.size(), 10u);
  EXPECT_EQ(LbasOf(r.structures, 231), runStarts);
  // The first run is the root directory (label, bitmap, up-case table), as
  // the exFAT parser reads it; the program links the parser's sector tests.
  ASSERT_FALSE(r.structures.empty());
  const u64 firstRun = *runStarts.begin();
  const std::vector<u8> root = ReadSectors(image, firstRun, 1);
  EXPECT_TRUE(IsExfatRootSector(ByteView(root.data(), root.size())));
  for (const SignatureHit& h : r.structures) {
    if (h.type == 231 && h.lba == firstRun) {
      EXPECT_EQ(r.classifier->Store().ExfatRun(h)->kind, kExfatRunKindRoot);
    }
  }
  EXPECT_EQ(c.exfatDirSectors, runStarts.size());
  // Each run's summary covers its sectors.
  for (const SignatureHit& h : r.structures) {
    if (h.type != 231) continue;
    const ExfatDirRunSummary* run = r.classifier->Store().ExfatRun(h);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->lba, h.lba);
    u32 length = 0;
    while (sectors.count(h.lba + length) != 0) ++length;
    EXPECT_EQ(run->sectors, length) << h.lba;
  }
  EXPECT_EQ(c.ntfsBoots + c.fileRecords + c.indexRecords + c.fatBoots + c.fatDirSectors, 0u);
}

// The free-space scans read only the chunks that hold free clusters: on both
// FAT volumes of the fixture every sector The Sleuth Kit reports unallocated
// lies in a chunk the FAT table map asks for.
// The split classification (a prescan of every sector, then the candidates
// in order) answers what looking at every sector in turn answers: the same
// hits, kept data, counters and sector tails, over whole fixture volumes of
// the three file systems and a wiped volume of real files, block by block
// with the carving carried across blocks.
TEST(ClassifierSplit, PrescanAndCandidatesEqualEverySectorInTurn) {
  BuildFileTypeCatalogue();
  for (const char* name : {"ntfs_listing", "fat_listing", "exfat_listing", "deepscan_mixed"}) {
    SCOPED_TRACE(name);
    SOLVANE_FIXTURE_IMAGE(image, name);
    const u64 bytes = std::filesystem::file_size(image);
    const u64 sectors = bytes / kSectorBytes;
    SectorClassifier split;
    SectorClassifier inOrder;
    split.Reset(sectors);
    inOrder.Reset(sectors);
    split.TailMap().Reset(0, sectors);
    inOrder.TailMap().Reset(0, sectors);
    ScanCounters splitCounts;
    ScanCounters inOrderCounts;
    ClassifyEnv env;
    env.fatDirDetection = true;
    std::ifstream in(image, std::ios::binary);
    std::vector<u8> block(kChunkSectors * kSectorBytes);
    for (u64 lba = 0; lba < sectors; lba += kChunkSectors) {
      std::fill(block.begin(), block.end(), u8{0});
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
      in.clear();
      const ByteView view(block.data(), block.size());
      EXPECT_EQ(split.ClassifyBlock(view, lba, env, splitCounts),
                inOrder.ClassifyBlockInOrder(view, lba, env, inOrderCounts));
      ASSERT_EQ(split.BlockHits(), inOrder.BlockHits()) << "block at " << lba;
      split.FinishClassifiedBlock(view, lba, splitCounts);
      inOrder.FinishClassifiedBlock(view, lba, inOrderCounts);
    }
    PartInfo device;
    device.DevSectors = device.SectorCount = sectors;
    const std::vector<SignatureHit> hits = split.Store().CollectHits(false, false, device);
    EXPECT_GT(hits.size(), 10u);
    EXPECT_EQ(hits, inOrder.Store().CollectHits(false, false, device));
    EXPECT_EQ(splitCounts, inOrderCounts);
    EXPECT_EQ(split.Store().FileRecords().size(), inOrder.Store().FileRecords().size());
    EXPECT_EQ(split.Store().ExfatRuns().size(), inOrder.Store().ExfatRuns().size());
    EXPECT_EQ(split.Store().FatDirs().size(), inOrder.Store().FatDirs().size());
    for (u64 lba = 0; lba < sectors; ++lba) {
      ASSERT_EQ(split.TailMap().At(lba), inOrder.TailMap().At(lba)) << lba;
    }
  }
}

TEST(FreeSpaceMapOnFixtures, FatTablesCoverEveryUnallocatedSector) {
  SOLVANE_FIXTURE_IMAGE(listing, "fat_listing");
  SOLVANE_FIXTURE_IMAGE(odd, "odd_volumes");
  struct Volume {
    const std::string& image;
    u64 start;
    FileSystemKind kind;
    u32 bits;
  };
  for (const Volume& v :
       {Volume{listing, 2048, FileSystemKind::kFat16, 16}, Volume{listing, 126976, FileSystemKind::kFat32, 32},
        Volume{odd, 2048, FileSystemKind::kFat12, 12}}) {
    SCOPED_TRACE(v.start);
    const std::string& image = v.image;
    const std::string fsstat = solvane::Run("fsstat -o " + std::to_string(v.start) + " '" + image + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsstat, m, std::regex(R"(Total Range: 0 - (\d+))")));
    PartInfo volume;
    volume.DevicePath = volume.SourcePath = image;
    volume.DevKind = DeviceKind::kImage;
    volume.FsKind = v.kind;
    volume.StartLba = v.start;
    volume.SectorCount = std::stoull(m[1]) + 1;
    const std::vector<u8> boot = ReadSectors(image, v.start, 1);
    std::copy(boot.begin(), boot.end(), volume.BootSector.begin());

    AllocationMap map;
    ASSERT_TRUE(LoadFsAllocationMap(volume, map));
    EXPECT_EQ(map.kind, AllocationMap::Kind::kFatTable);
    EXPECT_EQ(map.fatBits, v.bits);
    const std::vector<u64> chunks = FreeClusterChunks(map, volume.StartLba, volume.SectorCount);
    const std::set<u64> wanted(chunks.begin(), chunks.end());

    const std::string unallocated =
        solvane::Run("blkls -l -A -o " + std::to_string(v.start) + " '" + image + "' | grep '|f$' | cut -d'|' -f1");
    const std::vector<u64> sectors = Numbers(unallocated);
    ASSERT_GT(sectors.size(), 1000u);
    u64 missed = 0;
    for (u64 sector : sectors) {
      const u64 lba = v.start + sector;
      if (wanted.count(lba / kChunkSectors * kChunkSectors) == 0) ++missed;
    }
    EXPECT_EQ(missed, 0u);
  }
}

}  // namespace
}  // namespace solvane
