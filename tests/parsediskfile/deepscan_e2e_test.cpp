// The deep scan from end to end: the real classifier and assembly run
// through DiskScan over a disk image whose FAT32 file system was wiped (boot
// sectors, FATs and directories zeroed) but whose files' data is intact. The
// carved-files volume must hold every contiguous file whose type has a size
// rule, byte for byte, counted by SHA-256 against what was put on the image.
//
// Below it, the assembly's own steps on made-up hit lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/records.h"
#include "catalogue/volumelist.h"
#include "filetypes/filetypes.h"
#include "fixtures/fixture_paths.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/classifier.h"
#include "parsediskfile/diskscan.h"
#include "parsefilesystem/filefrags.h"
#include "platform/source.h"
#include "storage/devhandle.h"

namespace solvane {
namespace {

using namespace std::chrono_literals;

// ---- Hashing

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02x", digest[i]);
      hex += two;
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The SHA-256 of a sparse image: its data extents with their places, and its
// length, so any write (zeros into a hole included) changes it.
std::string ImageSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Sha256 sha;
  std::vector<unsigned char> buffer(1 << 20);
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) break;
    const u64 extent[2] = {static_cast<u64>(data), static_cast<u64>(hole - data)};
    sha.Update(extent, sizeof extent);
    for (off_t pos = data; pos < hole;) {
      const ssize_t n = ::pread(fd, buffer.data(), std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())), pos);
      if (n <= 0) break;
      sha.Update(buffer.data(), static_cast<std::size_t>(n));
      pos += n;
    }
    at = hole;
  }
  const u64 size = static_cast<u64>(::lseek(fd, 0, SEEK_END));
  sha.Update(&size, sizeof size);
  ::close(fd);
  return sha.Hex();
}

// ---- The fixture's description of its files

// What the size rule of a type gives for a whole contiguous file.
enum class Expect {
  kExact,   // its exact length: the file comes back byte for byte
  kNoRule,  // no size rule nor marked end: sized up to the next hit found (report only)
  kReport,  // an unusual sample or a fragmented file (report only)
};

struct PlacedFile {
  u64 lba = 0;
  u64 size = 0;
  std::string sha256;
  std::string ext;
  bool contiguous = true;
  std::string path;
  Expect expect = Expect::kReport;
};

Expect ExpectationOf(const std::string& ext, const std::string& path, bool contiguous) {
  if (!contiguous || path.rfind("/Odd/", 0) == 0) return Expect::kReport;
  // A sound written to a pipe states no length.
  if (path == "/Sound/streamed.wav") return Expect::kNoRule;
  static const std::set<std::string> exact = {"jpg", "bmp", "tif",  "mp3",  "mp4",  "mov", "mkv",  "flv", "wmv",
                                              "doc", "xls", "docx", "xlsx", "zip",  "png", "gif",  "pdf", "wav",
                                              "avi", "psd", "ogg",  "mpg",  "3gp",  "m4a", "webm", "7z",  "cab",
                                              "rtf", "odt", "pptx", "ppt",  "webp", "mka", "wma",  "tar"};
  if (exact.count(ext)) return Expect::kExact;
  return Expect::kNoRule;
}

std::vector<PlacedFile> ReadPlacedFiles(const std::string& name) {
  std::vector<PlacedFile> out;
  std::ifstream in(fixtures::FixtureManifestPath(name));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() != 7 || f[0] != "carve") continue;
    PlacedFile p;
    p.lba = std::stoull(f[1]);
    p.size = std::stoull(f[2]);
    p.sha256 = f[3];
    p.ext = f[4];
    p.contiguous = f[5] == "contiguous";
    p.path = f[6];
    p.expect = ExpectationOf(p.ext, p.path, p.contiguous);
    out.push_back(p);
  }
  return out;
}

// ---- Reading back what the scan published

struct CarvedFile {
  u32 id = 0;
  u64 lba = 0;
  u64 size = 0;
  u32 type = 0;
  std::string sha256;        // of the whole carved file
  std::string prefixSha256;  // of its first `prefix` bytes
  FileReadStatus status = FileReadStatus::kOk;
};

// Reads a carved file; prefix is the length of the second digest.
CarvedFile ReadCarved(const PartInfo& volume, u32 id, const FoundFileInfo& file, u64 prefix) {
  CarvedFile out;
  out.id = id;
  out.lba = file.dataLba;
  out.size = file.size;
  out.type = file.typeId;
  Sha256 whole;
  Sha256 head;
  u64 seen = 0;
  out.status = ReadFileData(volume, file, [&](std::span<const u8> bytes) {
    whole.Update(bytes.data(), bytes.size());
    if (seen < prefix) head.Update(bytes.data(), static_cast<std::size_t>(std::min<u64>(bytes.size(), prefix - seen)));
    seen += bytes.size();
    return true;
  });
  out.sha256 = whole.Hex();
  out.prefixSha256 = head.Hex();
  return out;
}

class NullFrontEnd : public ScanFrontEnd {
 public:
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

const char* ExpectText(Expect e) {
  switch (e) {
    case Expect::kExact: return "exact";
    case Expect::kNoRule: return "no size rule";
    case Expect::kReport: return "report";
  }
  return "";
}

TEST(DeepScanEndToEnd, WipedFat32VolumeGivesBackEveryContiguousFileWithASizeRule) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  const std::vector<PlacedFile> placed = ReadPlacedFiles("deepscan_mixed");
  ASSERT_GT(placed.size(), 20u) << "the manifest lists too few files";
  const std::string before = ImageSha256(image);
  ASSERT_FALSE(before.empty());

  BuildFileTypeCatalogue();
  PartInfo device;
  device.DevicePath = device.SourcePath = image;
  device.DisplayName = u"deepscan_mixed";
  device.DevKind = DeviceKind::kImage;
  device.DevSectors = std::filesystem::file_size(image) / kSectorBytes;
  device.StartLba = 0;
  device.SectorCount = device.DevSectors;
  SetCurrDevice(device);

  ScanSetup setup;
  setup.mode = ScanMode::kDeepScan;
  setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  setup.plugins = GetScanPlugins();
  const std::shared_ptr<ScanAssembly> assembly = InstallDeepScanPlugins(setup.plugins);
  setup.assemblyDelay = 0ms;
  ScanStateCell state{kScanRunning};
  NullFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  {
    DiskScan scan(state, setup, &frontEnd, mailbox);
    scan.Start();
    scan.Join();
  }
  ASSERT_EQ(state.load(), kScanFinished);

  // The partition table stays; the boot sectors were wiped.
  const AssemblyCounts& counts = assembly->Counts();
  EXPECT_EQ(counts.byKind[221], 1u);
  EXPECT_EQ(counts.byKind[226] + counts.byKind[227], 0u);
  EXPECT_EQ(counts.structures, assembly->Structures().size());
  EXPECT_GT(counts.carvedFiles, 0u);

  // Slot 3 holds the carved files.
  VolumeList& list = GetVolumeList();
  ASSERT_EQ(list.SlotCount(), kCarvedSlot + 1);
  PartInfo* carved = list.Slot(kCarvedSlot);
  ASSERT_NE(carved, nullptr);
  ASSERT_EQ(carved->FsKind, FileSystemKind::kCarved);
  ASSERT_TRUE(carved->FileTable);
  EXPECT_EQ(carved->FileTable->fileTotal, counts.carvedFiles);

  std::map<u64, u64> prefixAt;  // lba -> the placed file's length
  for (const PlacedFile& p : placed) prefixAt[p.lba] = p.size;
  std::map<u64, CarvedFile> byLba;
  std::multiset<std::string> shas;
  for (u32 id = kCarvedFirstFileId; id < carved->FileTable->nextId; ++id) {
    const FoundFileInfo* file = GetFileRecordRaw(*carved, id, false);
    if (file == nullptr || !file->IsFile()) continue;
    // The recovery writer's read list: one extent at the file's first sector.
    std::vector<ReadSegment> segs;
    if (file->size != 0) {
      ASSERT_TRUE(GetFileFragsById(*carved, id, segs));
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].startLba, file->dataLba);
    }
    const auto at = prefixAt.find(file->dataLba);
    CarvedFile c = ReadCarved(*carved, id, *file, at == prefixAt.end() ? 0 : at->second);
    shas.insert(c.sha256);
    byLba[c.lba] = c;
  }

  u32 mustFind = 0;
  u32 found = 0;
  std::string report;
  for (const PlacedFile& p : placed) {
    const bool identical = shas.count(p.sha256) != 0;
    const auto it = byLba.find(p.lba);
    std::string outcome;
    if (identical) {
      outcome = "identical";
    } else if (it == byLba.end()) {
      outcome = "no file at its first sector";
    } else if (it->second.prefixSha256 == p.sha256 && it->second.size > p.size) {
      outcome = "its bytes followed by " + std::to_string(it->second.size - p.size) + " more";
    } else {
      outcome =
          "found with size " + std::to_string(it->second.size) + " of " + std::to_string(p.size) + ", content differs";
    }
    report += "  " + p.path + " (" + p.ext + ", " + std::to_string(p.size) + " bytes, " +
              (p.contiguous ? "contiguous" : "fragmented") + ", " + ExpectText(p.expect) + "): " + outcome + "\n";
    switch (p.expect) {
      case Expect::kExact:
        ++mustFind;
        EXPECT_TRUE(identical) << p.path << ": " << outcome;
        found += identical ? 1 : 0;
        break;
      case Expect::kNoRule:
      case Expect::kReport: break;
    }
  }
  std::printf("deep scan of deepscan_mixed: %u of %u files with a size rule found whole; %u carved files\n%s", found,
              mustFind, counts.carvedFiles, report.c_str());
  EXPECT_EQ(found, mustFind);
  EXPECT_GE(mustFind, 60u);

  // Nothing was written to the image.
  EXPECT_EQ(ImageSha256(image), before);
}

// ---- Several workers, views of the mapped image, holes of a sparse one

// What one deep scan of an image found: the carved files as listed, every
// stored hit, the counters.
struct ScanFindings {
  std::vector<std::tuple<u64, u64, u32, std::u16string>> files;  // lba, size, type, name
  std::vector<SignatureHit> hits;
  ScanCounters counters;
  ReaderStats reader;
  u32 workers = 0;
};

// image is scanned through devicePath when one is given (a source
// registered for it).
ScanFindings DeepScanImage(const std::string& image, u32 workers, ImageReads reads, u32 readQueueDepth = 0,
                           const std::string& devicePath = {}) {
  BuildFileTypeCatalogue();
  PartInfo device;
  device.DevicePath = device.SourcePath = devicePath.empty() ? image : devicePath;
  device.DisplayName = u"image";
  device.DevKind = DeviceKind::kImage;
  device.DevSectors = std::filesystem::file_size(image) / kSectorBytes;
  device.SectorCount = device.DevSectors;
  SetCurrDevice(device);

  ScanSetup setup;
  setup.mode = ScanMode::kDeepScan;
  setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  setup.plugins = GetScanPlugins();
  const std::shared_ptr<ScanAssembly> assembly = InstallDeepScanPlugins(setup.plugins);
  auto* classifier = static_cast<SectorClassifier*>(setup.plugins.classifier.get());
  setup.assemblyDelay = 0ms;
  setup.workers = workers;
  setup.imageReads = reads;
  setup.readQueueDepth = readQueueDepth;
  ScanStateCell state{kScanRunning};
  NullFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  ScanFindings out;
  DiskScan scan(state, setup, &frontEnd, mailbox);
  scan.Start();
  scan.Join();
  EXPECT_EQ(state.load(), kScanFinished);
  out.counters = scan.Counters();
  out.reader = scan.Reader();
  out.workers = scan.Workers();
  out.hits = classifier->Store().CollectHits(false, false, device);
  const PartInfo& carved = assembly->CarvedVolume();
  if (carved.FileTable) {
    for (u32 id = kCarvedFirstFileId; id < carved.FileTable->nextId; ++id) {
      const FoundFileInfo* file = GetFileRecordRaw(carved, id, false);
      if (file == nullptr || !file->IsFile()) continue;
      out.files.emplace_back(file->dataLba, file->size, file->typeId, std::u16string(file->name.view()));
    }
  }
  return out;
}

// One worker reading one request at a time is the yardstick: four workers
// over views of the mapped image, two workers reading with requests in
// flight, and two workers reading the blocks a piece at a time, find
// exactly the same, hit for hit and file for file.
TEST(DeepScanWorkers, FourWorkersFindWhatOneWorkerFinds) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  const std::string before = ImageSha256(image);
  const ScanFindings one = DeepScanImage(image, 1, ImageReads::kBuffers, 1);
  const ScanFindings four = DeepScanImage(image, 4, ImageReads::kViews);
  const ScanFindings queued = DeepScanImage(image, 2, ImageReads::kBuffers);
  // Measuring: the blocks with data viewed and read in turns (the fixture
  // holds too few of them for the measuring to end).
  const ScanFindings measured = DeepScanImage(image, 2, ImageReads::kMeasure);
  const ScanFindings pieces = DeepScanImage(image, 2, ImageReads::kPieces);
  EXPECT_EQ(one.workers, 1u);
  EXPECT_EQ(four.workers, 4u);
  EXPECT_EQ(one.reader.viewed + one.reader.queued, 0u);
  EXPECT_GT(four.reader.viewed, 0u);
  EXPECT_EQ(four.reader.queued, 0u);
  EXPECT_LE(four.reader.single, 1u);  // a last chunk that ends before its end
  EXPECT_GT(queued.reader.queued, 0u);
  ASSERT_GT(one.files.size(), 20u);
  EXPECT_EQ(four.files, one.files);
  EXPECT_EQ(four.hits, one.hits);
  EXPECT_EQ(four.counters, one.counters);
  EXPECT_EQ(queued.files, one.files);
  EXPECT_EQ(queued.hits, one.hits);
  EXPECT_EQ(queued.counters, one.counters);
  EXPECT_GT(measured.reader.viewed, 0u);
  EXPECT_GT(measured.reader.queued, 0u);
  EXPECT_EQ(measured.files, one.files);
  EXPECT_EQ(measured.hits, one.hits);
  EXPECT_GT(pieces.reader.pieced, 0u);
  EXPECT_EQ(pieces.reader.viewed + pieces.reader.queued, 0u);
  EXPECT_EQ(pieces.files, one.files);
  EXPECT_EQ(pieces.hits, one.hits);
  EXPECT_EQ(pieces.counters, one.counters);
  EXPECT_EQ(ImageSha256(image), before);
}

// A sparse image: the chunks in its holes are known to be zeros and are not
// read, and the scan finds what a scan that reads them finds.
TEST(DeepScanWorkers, HolesOfASparseImageAreNotReadAndChangeNothing) {
  SOLVANE_FIXTURE_IMAGE(fixture, "deepscan_mixed");
  const std::string image =
      (std::filesystem::temp_directory_path() / ("solvane-holes-" + std::to_string(::getpid()) + ".img")).string();
  // The fixture's bytes at 64 MiB into an image of 512 MiB: holes before and
  // after, and a hole inside where the fixture had one.
  const u64 placeAt = 64ull << 20;
  {
    const int in = ::open(fixture.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::ftruncate(out, 512ll << 20), 0);
    std::vector<unsigned char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
      const off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = ::lseek(in, data, SEEK_HOLE);
      for (off_t pos = data; pos < hole;) {
        const ssize_t n = ::pread(in, buffer.data(), std::min<off_t>(hole - pos, 1 << 20), pos);
        ASSERT_GT(n, 0);
        ASSERT_EQ(::pwrite(out, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(placeAt) + pos), n);
        pos += n;
      }
      at = hole;
    }
    ::close(in);
    ::close(out);
  }
  // Behind a source that cannot be mapped, every chunk is read.
  const std::string readPath = "mem:read-every-chunk";
  platform::RegisterTestSource(readPath, [image] {
    platform::OpenResult opened = platform::OpenSource(image);
    if (!opened.source) return opened;
    return platform::OpenResult{
        std::make_unique<platform::FaultySource>(std::move(opened.source), platform::FaultPlan{}), 0};
  });
  const ScanFindings read = DeepScanImage(image, 1, ImageReads::kBuffers, 1, readPath);
  platform::RegisterTestSource(readPath, nullptr);
  const ScanFindings mapped = DeepScanImage(image, 2, ImageReads::kViews);
  const ScanFindings queued = DeepScanImage(image, 2, ImageReads::kBuffers);
  const ScanFindings pieces = DeepScanImage(image, 2, ImageReads::kPieces);
  std::filesystem::remove(image);
  EXPECT_EQ(read.reader.holes, 0u);
  EXPECT_EQ(read.reader.single, 64u);
  EXPECT_GT(mapped.reader.holes, 32u);  // at least the 256 MiB hole at the end
  EXPECT_GT(mapped.reader.viewed, 0u);
  EXPECT_EQ(queued.reader.holes, mapped.reader.holes);
  EXPECT_EQ(queued.files, read.files);
  EXPECT_EQ(queued.hits, read.hits);
  EXPECT_EQ(pieces.reader.holes, mapped.reader.holes);
  EXPECT_GT(pieces.reader.pieced, 0u);
  EXPECT_EQ(pieces.files, read.files);
  EXPECT_EQ(pieces.hits, read.hits);
  ASSERT_GT(read.files.size(), 20u);
  EXPECT_EQ(mapped.files, read.files);
  EXPECT_EQ(mapped.hits, read.hits);
  EXPECT_EQ(mapped.counters, read.counters);
}

// ---- The assembly's steps

SignatureHit Hit(u32 type, u64 lba, u64 size, u32 result = kCarveValid) {
  return SignatureHit{static_cast<u8>(type), static_cast<u8>(result), lba, size, 0};
}

TEST(Assembly, FillHitSizesTakesTheDistanceToTheNextHit) {
  struct Case {
    const char* what;
    std::vector<SignatureHit> hits;
    u64 end;
    std::vector<u64> sizes;
  };
  const u64 far = 4'000'000;
  const std::vector<Case> cases = {
      {"a png 100 sectors before a pdf",
       {Hit(44, 1000, 0, kCarveNoRule), Hit(40, 1100, 0, kCarveNoRule)},
       far,
       {51200, u64{0x70800000}}},
      {"the last hit takes the distance to the range end", {Hit(44, 1000, 0, kCarveNoRule)}, 2000, {512000}},
      {"the last hit at the range end gets nothing", {Hit(44, 2000, 0, kCarveNoRule)}, 2000, {0}},
      {"a sized file is left alone",
       {Hit(46, 10, 3000), Hit(44, 20, 0, kCarveNoRule), Hit(221, 30, 0)},
       far,
       {3000, 5120, 0}},
      {"video pieces do not end a file",
       {Hit(44, 10, 0, kCarveNoRule), Hit(200, 20, 0), Hit(205, 25, 0), Hit(229, 40, 0)},
       far,
       {15360, 0, 0, 0}},
      {"only video pieces after it: the range end", {Hit(44, 10, 0, kCarveNoRule), Hit(200, 20, 0)}, 110, {51200, 0}},
      {"a far end is cut to 1800 MiB", {Hit(44, 10, 0, kCarveNoRule), Hit(201, 20, 0)}, far, {u64{0x70800000}, 0}},
      {"a hit at the same sector gives 0", {Hit(44, 10, 0, kCarveNoRule), Hit(231, 10, 0)}, far, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SignatureHit> hits = c.hits;
    FillHitSizes(hits, c.end);
    ASSERT_EQ(hits.size(), c.sizes.size());
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].size, c.sizes[i]) << i;
  }
}

TEST(Assembly, DropNestedHitsRemovesOnlyEmbeddedCopiesOfTheSameType) {
  std::vector<SignatureHit> hits = {
      Hit(46, 100, 100 * 512),               // a photo of 100 sectors
      Hit(46, 120, 10 * 512),                // its thumbnail: goes
      Hit(54, 130, 5 * 512),                 // another type inside: stays
      Hit(46, 150, 60 * 512),                // runs past the photo's end: stays
      Hit(46, 160, 4 * 512, kCarveInvalid),  // invalid before: stays
      Hit(46, 170, 4 * 512),                 // inside the photo (and the 150 one): goes
      Hit(46, 300, 512),                     // after everything: stays
  };
  EXPECT_EQ(DropNestedHits(hits, 1'000'000), 2u);
  std::vector<u64> lbas;
  for (const SignatureHit& h : hits) lbas.push_back(h.lba);
  EXPECT_EQ(lbas, (std::vector<u64>{100, 130, 150, 160, 300}));
}

TEST(Assembly, DropNestedHitsKeepsFilesNoKnownExtentCovers) {
  struct Case {
    const char* what;
    std::vector<SignatureHit> hits;
  };
  // Every hit here lies outside any extent known exactly: none may go.
  const std::vector<Case> cases = {
      {"a sound without a length (sized later by distance) before three whole ones",
       {Hit(53, 100, 0, kCarveNoRule), Hit(53, 200, 50 * 512), Hit(53, 300, 50 * 512), Hit(53, 400, 50 * 512)}},
      {"a length field that runs past the scanned range",
       {Hit(53, 100, u64{0xFFFFFFFF} + 8), Hit(53, 200, 50 * 512), Hit(53, 300, 50 * 512)}},
      {"a valid hit whose size is not known", {Hit(75, 100, 0), Hit(75, 110, 5 * 512)}},
      {"an invalid outer hit", {Hit(46, 100, 100 * 512, kCarveInvalid), Hit(46, 120, 10 * 512)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SignatureHit> hits = c.hits;
    EXPECT_EQ(DropNestedHits(hits, 100'000), 0u);
    EXPECT_EQ(hits.size(), c.hits.size());
  }
}

TEST(Assembly, TrimToMarkedEndsCutsPdfAndTextWithinTheirBound) {
  // A device of 64 sectors: a PDF at sector 2 with an update after its first
  // end, an HTML page at sector 20, a PDF at 40 whose mark lies past its bound.
  std::vector<u8> device(64 * kSectorBytes, 0x55);
  auto put = [&](u64 at, const std::string& text) { std::copy(text.begin(), text.end(), device.begin() + at); };
  const std::string pdf = "%PDF-1.4\nbody\n%%EOF\nupdate\n%%EOF\r\n";
  put(2 * kSectorBytes, pdf);
  const std::string html = "<html><body>page</body></html>\n";
  put(20 * kSectorBytes, html);
  device[20 * kSectorBytes + html.size()] = 0;
  put(40 * kSectorBytes, "%PDF-1.4\n");
  put(50 * kSectorBytes, "%%EOF\n");
  std::vector<SignatureHit> hits = {Hit(40, 2, 18 * 512, kCarveNoRule), Hit(79, 20, 20 * 512, kCarveNoRule),
                                    Hit(40, 40, 5 * 512, kCarveNoRule), Hit(46, 50, 512)};
  const u32 cut = TrimToMarkedEnds(hits, [&](u64 offset, std::span<u8> into) -> std::size_t {
    if (offset >= device.size()) return 0;
    const std::size_t n = std::min<std::size_t>(into.size(), device.size() - offset);
    std::copy_n(device.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  });
  EXPECT_EQ(cut, 2u);
  EXPECT_EQ(hits[0].size, pdf.size());
  EXPECT_EQ(hits[0].result, kCarveValid);
  EXPECT_EQ(hits[1].size, html.size());
  EXPECT_EQ(hits[2].size, 5u * 512);  // no mark within its bound: kept
  EXPECT_EQ(hits[2].result, kCarveNoRule);
  EXPECT_EQ(hits[3].size, 512u);  // a type with a size rule is left alone
}

TEST(Assembly, CarvedVolumeIsPublishedInSlotThreeEvenWhenEmpty) {
  BuildFileTypeCatalogue();
  VolumeList& list = GetVolumeList();
  PartInfo device;
  device.DevicePath = "/nonexistent/device.img";
  device.DevSectors = device.SectorCount = 1 << 20;

  // A list holding an earlier scan's results is reset first.
  list.ResetVolumeList();
  PartInfo stale = MakeCarvedVolume(device);
  list.AddVolume(stale, false);
  list.AddVolume(stale, false);
  PartInfo empty = MakeCarvedVolume(device);
  ASSERT_TRUE(PublishCarvedVolume(empty, list));
  ASSERT_EQ(list.SlotCount(), kCarvedSlot + 1);
  EXPECT_EQ(list.Slot(kCarvedSlot)->FileTable, empty.FileTable);
  EXPECT_EQ(list.Slot(kCarvedSlot)->FileTable->fileTotal, 0u);

  // Files of two types: their folders, counts and records.
  PartInfo volume = MakeCarvedVolume(device);
  EXPECT_EQ(volume.FsKind, FileSystemKind::kCarved);
  EXPECT_EQ(volume.DevicePath, device.DevicePath);
  CarveSession carving;
  const std::vector<SignatureHit> hits = {Hit(46, 5000, 2048), Hit(48, 6000, 4096), Hit(46, 7000, 100),
                                          Hit(46, 8000, 100, kCarveInvalid), Hit(221, 0, 0)};
  EXPECT_EQ(BuildCarvedVolume(hits, carving, volume), 3u);
  ASSERT_TRUE(PublishCarvedVolume(volume, list));
  ASSERT_EQ(list.SlotCount(), kCarvedSlot + 1);
  const PartInfo* shown = list.Slot(kCarvedSlot);
  EXPECT_EQ(shown->FileTable->fileTotal, 3u);
  EXPECT_EQ(list.CountFiles(kCarvedSlot, kRootId), (FileTally{3, 2048 + 4096 + 100}));
  // Published again (listed while scanning): recounted in place.
  ASSERT_TRUE(PublishCarvedVolume(volume, list));
  EXPECT_EQ(list.SlotCount(), kCarvedSlot + 1);
  list.ResetVolumeList();
}

}  // namespace
}  // namespace solvane
