// Real files made by real tools at test time, written into a raw image at
// sector-aligned places with junk between them, then carved block by block:
// each must be found at its sector with its exact size, or with the size its
// type documents (no rule: 0).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "catalogue/records.h"
#include "filetypes/carving/session.h"
#include "filetypes/filetypes.h"
#include "scan_util.h"

namespace solvane {
namespace {

using Bytes = std::vector<u8>;

// ---- Making the files

std::string WorkDir() {
  // CARVING_WORK_DIR is set by the build. The folder is created on every call, and creating one
  // that already exists is not an error, so any path under it can be written.
  const std::string dir = CARVING_WORK_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

bool Run(const std::string& command) {
  // The parentheses make the redirection cover a whole "&&" chain or pipe, as in the zip and tar
  // commands, not only its last part. Only an exit status of 0 counts as success.
  const std::string quiet = "(" + command + ") >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

// nullopt means the file could not be opened. An existing empty file gives an empty vector, which
// TheImage treats as a missing fixture.
std::optional<Bytes> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Makes WorkDir()/name with command ("{out}" is the path to write; the tool
// writes a private name that is renamed on success), unless it is there.
std::optional<Bytes> MadeFile(const std::string& name, const std::string& command) {
  const std::string path = WorkDir() + "/" + name;
  // A file made by an earlier run is reused and the command is not run again. It is complete,
  // because only a successful run renames the temporary file to this name.
  if (auto bytes = ReadBytes(path)) return bytes;
  // The process id keeps test processes that share the work folder from writing the same temporary
  // file.
  const std::string temp = WorkDir() + "/tmp" + std::to_string(::getpid()) + "_" + name;
  std::string expanded = command;
  // Every "{out}" becomes the single-quoted temporary path, so the shell keeps a path with spaces
  // as one word. The search restarts from the front after each replacement.
  for (std::size_t at = expanded.find("{out}"); at != std::string::npos; at = expanded.find("{out}")) {
    expanded.replace(at, 5, "'" + temp + "'");
  }
  // "{dir}" becomes the work folder itself, where the archive commands write their input files
  // before packing them.
  for (std::size_t at = expanded.find("{dir}"); at != std::string::npos; at = expanded.find("{dir}")) {
    expanded.replace(at, 5, "'" + WorkDir() + "'");
  }
  // A failed run leaves no temporary file behind and gives nullopt, so the next test run tries the
  // tool again.
  if (!Run(expanded)) {
    std::remove(temp.c_str());
    return std::nullopt;
  }
  std::filesystem::rename(temp, path);
  return ReadBytes(path);
}

// The outcome CheckFound demands from the carve for each fixture.
enum class Expect {
  kExact,    // valid with the file's length
  kNoRule,   // the type has no size rule: size 0
  kInvalid,  // recognised, but the rule refuses it (makes no found file)
};

struct Fixture {
  const char* name;  // file name under the work folder (its extension picks the format)
  // A shell command with "{out}" and "{dir}" placeholders, expanded by MadeFile.
  const char* command;
  // Compared with what RecognizeSignature answers on the file's first sector alone. It can differ
  // from sized: report.docx is recognised as 61 and carved as 37.
  u32 recognised;  // the type recognition answers
  u32 sized;       // the type after the size rule
  Expect expect;
  bool straddle = false;  // placed so it runs over a block boundary
};

// The ffmpeg options overwrite output, keep the tool off the terminal and silence it. kVideo is a
// generated 2-second 96x64 pattern at 25 frames a second. kVideoAudio adds a 440 Hz tone as a
// second input, which is why its users pass -shortest.
constexpr const char* kFfmpeg = "ffmpeg -y -nostdin -hide_banner -loglevel error ";
const std::string kVideo = std::string(kFfmpeg) + "-f lavfi -i testsrc=duration=2:size=96x64:rate=25 ";
const std::string kVideoAudio = kVideo + "-f lavfi -i sine=frequency=440:duration=2 ";
const std::string kAudio = std::string(kFfmpeg) + "-f lavfi -i sine=frequency=440:duration=2 ";
const std::string kPython = "/usr/bin/python3 -c ";

// The commands live in a function-local static, so the c_str pointers stored in each Fixture stay
// valid after this returns.
std::vector<Fixture> Fixtures() {
  static const std::string video = kVideo;
  static const std::string videoAudio = kVideoAudio;
  static const std::string audio = kAudio;
  static const std::vector<std::string> commands = {
      "convert -size 160x120 gradient:red-blue -quality 85 {out}",  // 0 jpg
      "convert -size 64x64 gradient:white-green {out}",             // 1 png
      "convert -size 64x64 gradient:white-green {out}",             // 2 gif
      "convert -size 64x48 gradient:white-green BMP3:{out}",        // 3 bmp (40-byte header)
      "convert -size 64x48 gradient:white-green {out}",             // 4 bmp (124-byte header)
      "convert -size 64x48 gradient:white-green BMP2:{out}",        // 5 bmp (12-byte header)
      "convert -size 1024x800 gradient:red-blue -type TrueColor -depth 8 -compress none {out}",  // 6 tif
      "printf 'alpha' > {dir}/a.txt && printf 'beta beta' > {dir}/b.txt && zip -q -j {out} {dir}/a.txt {dir}/b.txt",
      kPython +
          "'import docx,sys; d=docx.Document(); d.add_paragraph(\"Quarterly report\"); "
          "d.core_properties.author=\"Ann\"; d.save(sys.argv[1])' {out}",  // 8 docx
      kPython + "'import openpyxl,sys; w=openpyxl.Workbook(); w.active[\"A1\"]=\"Sales\"; w.save(sys.argv[1])' {out}",
      kPython +
          "'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
          "z.writestr(\"[Content_Types].xml\",\"<Types/>\"); "
          "z.writestr(\"ppt/_rels/presentation.xml.rels\",\"<Relationships/>\"); "
          "z.writestr(\"ppt/presentation.xml\",\"<p/>\"); "
          "z.writestr(\"ppt/slides/slide1.xml\",\"<a:t>Hello</a:t>\"); z.close()' {out}",  // 10 pptx
      kPython +
          "'import xlwt,sys; w=xlwt.Workbook(); s=w.add_sheet(\"Data\"); s.write(0,0,\"Stock\"); "
          "w.save(sys.argv[1])' {out}",                                                        // 11 xls
      audio + "-metadata artist=Artist -metadata title=Title -c:a libmp3lame -b:a 64k {out}",  // 12 mp3
      audio + "-c:a pcm_s16le {out}",                                                          // 13 wav
      audio + "-c:a libvorbis {out}",                                                          // 14 ogg
      videoAudio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest {out}",                   // 15 mp4
      videoAudio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest {out}",                   // 16 mov
      video + "-c:v libx264 -pix_fmt yuv420p -an {out}",                                       // 17 3gp
      audio + "-c:a aac {out}",                                                                // 18 m4a
      videoAudio + "-c:v libx264 -pix_fmt yuv420p -c:a libvorbis -shortest {out}",             // 19 mkv
      videoAudio + "-c:v mpeg4 -c:a pcm_s16le -shortest {out}",                                // 20 avi
      videoAudio + "-c:v flv -c:a libmp3lame -ar 44100 -shortest {out}",                       // 21 flv
      video + "-c:v mpeg1video -f mpeg {out}",                                                 // 22 mpg (MPEG-1)
      video + "-c:v mpeg2video -f vob {out}",                                                  // 23 vob (MPEG-2)
      videoAudio + "-c:v wmv2 -c:a wmav2 -shortest -f asf {out}",                              // 24 wmv
      video + "-c:v rv10 -f rm {out}",                                                         // 25 rm
      "printf 'gamma' > {dir}/c.txt && 7z a -bd {out} {dir}/c.txt",                            // 26 7z
      kPython +
          "'import sys; open(sys.argv[1],\"wb\").write(b\"%PDF-1.4\\n1 0 obj <<>> endobj\\ntrailer <<>>\\n%%EOF\\n\")' "
          "{out}",
      "convert -size 200x150 gradient:orange-navy {out}",            // 28 psd
      "convert -size 160x120 gradient:white-red -quality 80 {out}",  // 29 webp
      "printf 'delta' > {dir}/d.txt && printf 'epsilon' > {dir}/e.txt && gcab -c {out} {dir}/d.txt {dir}/e.txt",
      // 31: an Office document written as a stream, as LibreOffice writes
      // them: every member's sizes follow its data in a data descriptor.
      kPython +
          "'import os,sys,zipfile; z=zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED); "
          "z.writestr(\"[Content_Types].xml\",\"<Types/>\"); "
          "z.writestr(\"word/_rels/document.xml.rels\",\"<Relationships/>\"); "
          "z.writestr(\"word/document.xml\",\"<w:t>Streamed</w:t>\"); "
          "z.writestr(\"word/media/noise.bin\",os.urandom(300000)); z.close()' | cat > {out}",
      "convert -size 80x60 gradient:blue-yellow -delay 20 gradient:yellow-blue -loop 0 {out}",  // 32 gif, 2 frames
      "cd {dir} && head -c 3000 /dev/urandom > f.bin && printf 'zeta' > z.txt && tar -cf {out} f.bin z.txt",  // 33
  };
  // Row i uses commands[i], so rows and commands must stay in the same order. os2.bmp and clip.rm
  // are recognised but refused by their size rule. doc.pdf has no rule. wav and avi are recognised
  // only as RIFF and sized to a known form, while webp stays kRiffUnknownType throughout.
  return {
      {"photo.jpg", commands[0].c_str(), 46, 46, Expect::kExact, true},
      {"image.png", commands[1].c_str(), 44, 44, Expect::kExact},
      {"image.gif", commands[2].c_str(), 45, 45, Expect::kExact},
      {"v3.bmp", commands[3].c_str(), 48, 48, Expect::kExact},
      {"v5.bmp", commands[4].c_str(), 48, 48, Expect::kExact},
      {"os2.bmp", commands[5].c_str(), 48, 48, Expect::kInvalid},
      {"big.tif", commands[6].c_str(), 51, 50, Expect::kExact, true},
      {"files.zip", commands[7].c_str(), 61, 61, Expect::kExact},
      {"report.docx", commands[8].c_str(), 61, 37, Expect::kExact},
      {"sheet.xlsx", commands[9].c_str(), 61, 38, Expect::kExact},
      {"deck.pptx", commands[10].c_str(), 61, 89, Expect::kExact},
      {"book.xls", commands[11].c_str(), 36, 87, Expect::kExact},
      {"song.mp3", commands[12].c_str(), 54, 54, Expect::kExact, true},
      {"tone.wav", commands[13].c_str(), kRiffUnknownType, 53, Expect::kExact},
      {"tone.ogg", commands[14].c_str(), 55, 55, Expect::kExact, true},
      {"clip.mp4", commands[15].c_str(), 72, 67, Expect::kExact, true},
      {"clip.mov", commands[16].c_str(), 67, 67, Expect::kExact},
      {"clip.3gp", commands[17].c_str(), 68, 67, Expect::kExact},
      {"tone.m4a", commands[18].c_str(), 69, 67, Expect::kExact},
      {"clip.mkv", commands[19].c_str(), 86, 86, Expect::kExact, true},
      {"clip.avi", commands[20].c_str(), kRiffUnknownType, 73, Expect::kExact},
      {"clip.flv", commands[21].c_str(), 64, 64, Expect::kExact},
      {"clip.mpg", commands[22].c_str(), 82, 82, Expect::kExact},
      {"clip.vob", commands[23].c_str(), 82, 82, Expect::kExact, true},
      {"clip.wmv", commands[24].c_str(), 108, 108, Expect::kExact, true},
      {"clip.rm", commands[25].c_str(), 66, 66, Expect::kInvalid},
      {"files.7z", commands[26].c_str(), 60, 60, Expect::kExact},
      {"doc.pdf", commands[27].c_str(), 40, 40, Expect::kNoRule},
      {"layers.psd", commands[28].c_str(), 47, 47, Expect::kExact},
      {"image.webp", commands[29].c_str(), kRiffUnknownType, kRiffUnknownType, Expect::kExact},
      {"files.cab", commands[30].c_str(), 84, 84, Expect::kExact},
      {"streamed.docx", commands[31].c_str(), 61, 37, Expect::kExact, true},
      {"anim.gif", commands[32].c_str(), 45, 45, Expect::kExact, true},
      {"files.tar", commands[33].c_str(), 140, 140, Expect::kExact},
  };
}

// A JPEG with an Exif segment: the tool's JFIF file with an APP1 "Exif"
// segment (a little-endian TIFF header and an empty directory) put in front
// of its first segment.
Bytes WithExif(const Bytes& jpeg) {
  // The segment goes right after the input's first two bytes, so every original segment follows
  // unchanged and the result is 24 bytes longer. The input needs at least two bytes.
  const u8 app1[] = {0xFF, 0xE1, 0x00, 0x16, 'E',  'x',  'i',  'f',  0,    0,    'I',  'I',
                     0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), std::begin(app1), std::end(app1));
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// One file as laid into the image. lba is its first sector, counted from the image start. The
// length of bytes is the size the carve must report.
struct Placed {
  std::string name;
  u64 lba = 0;
  Bytes bytes;
  Fixture fixture;
};

// names in missing are fixtures whose tool failed or wrote nothing.
struct Image {
  Bytes bytes;
  std::vector<Placed> placed;
  std::vector<std::string> missing;
};

// Each byte is the low byte of one generator draw. The fixed seed in TheImage gives the same image
// on every run.
void Junk(Bytes& image, std::size_t count, std::mt19937& rng) {
  for (std::size_t i = 0; i < count; ++i) image.push_back(static_cast<u8>(rng()));
}

const Image& TheImage() {
  // Built once per process on first use and shared by all tests, so the tools run and the large
  // buffer is filled only once.
  static const Image image = [] {
    Image out;
    std::mt19937 rng(20240611);
    // 37 sectors of junk in front, so no file starts at sector 0.
    Junk(out.bytes, 37 * kSectorBytes, rng);
    std::vector<std::pair<Fixture, Bytes>> files;
    for (const Fixture& f : Fixtures()) {
      auto bytes = MadeFile(f.name, f.command);
      if (!bytes || bytes->empty()) {
        out.missing.push_back(f.name);
        continue;
      }
      files.emplace_back(f, *bytes);
      // The Exif copy goes straight after the plain photo, and with straddle cleared it lands at
      // an ordinary offset.
      if (std::string(f.name) == "photo.jpg") {
        Fixture exif = f;
        exif.name = "exif.jpg";
        exif.straddle = false;
        files.emplace_back(exif, WithExif(*bytes));
      }
    }
    // The gap before each file cycles through 3 to 9 sectors of junk: k = 0 gives 3, k = 6 gives
    // 9, and k = 7 gives 3 again.
    u32 k = 0;
    for (auto& [f, bytes] : files) {
      Junk(out.bytes, (3 + k++ % 7) * kSectorBytes, rng);
      if (f.straddle) {
        // Start 8 sectors before the next block boundary.
        const std::size_t next = (out.bytes.size() / kBlockBytes + 1) * kBlockBytes;
        Junk(out.bytes, next - 8 * kSectorBytes - out.bytes.size(), rng);
      }
      Placed p;
      p.name = f.name;
      // Every junk run and tail pad is a whole number of sectors, so the size here is
      // sector-aligned and the division is exact.
      p.lba = out.bytes.size() / kSectorBytes;
      p.bytes = bytes;
      p.fixture = f;
      out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
      // Pads the file's tail up to the next sector. The outer % makes the pad 0 when the file
      // already ends on a boundary, instead of a whole sector. A file ending 100 bytes into a
      // sector gets kSectorBytes - 100 bytes. The pad is random, not zeros, so the carver must
      // find the end from the file itself.
      Junk(out.bytes, (kSectorBytes - out.bytes.size() % kSectorBytes) % kSectorBytes, rng);
      out.placed.push_back(std::move(p));
    }
    // 2 MiB of trailing junk, then enough to end the image on a block boundary.
    Junk(out.bytes, 2 * 1024 * 1024, rng);
    Junk(out.bytes, (kBlockBytes - out.bytes.size() % kBlockBytes) % kBlockBytes, rng);
    return out;
  }();
  return image;
}

class CarvingFixtures : public ::testing::Test {
 protected:
  // The file type catalogue is built once, before any test in the suite runs.
  static void SetUpTestSuite() { BuildFileTypeCatalogue(); }
};

// shift is added to each expected lba, to match a carve that numbered sectors from shift. Hits are
// keyed by their start sector.
void CheckFound(const Image& image, const testing::CarveRun& run, u64 shift) {
  for (const Placed& p : image.placed) {
    SCOPED_TRACE(p.name);
    const auto it = run.hits.find(p.lba + shift);
    ASSERT_NE(it, run.hits.end()) << "no hit";
    const SignatureHit& hit = it->second;
    const u64 length = p.bytes.size();
    switch (p.fixture.expect) {
      case Expect::kExact:
        EXPECT_EQ(hit.result, kCarveValid);
        EXPECT_EQ(hit.size, length);
        break;
      case Expect::kNoRule:
        EXPECT_EQ(hit.result, kCarveNoRule);
        EXPECT_EQ(hit.size, 0u);
        break;
      case Expect::kInvalid: EXPECT_EQ(hit.result, kCarveInvalid); break;
    }
    // A refused file keeps its recognised type. Any other carries the type its size rule settled
    // on, e.g. 61 then 37 for report.docx.
    EXPECT_EQ(hit.type, p.fixture.expect == Expect::kInvalid ? p.fixture.recognised : p.fixture.sized);
  }
}

TEST_F(CarvingFixtures, EveryCoveredTypeIsFoundAtItsSectorWithItsSize) {
  const Image& image = TheImage();
  // A missing tool only prints a line. The test still checks every file that was made, and skips
  // only when none was.
  for (const std::string& name : image.missing) std::printf("fixture not made (tool missing?): %s\n", name.c_str());
  if (image.placed.empty()) GTEST_SKIP() << "no fixture tool is installed";
  // Recognition alone answers the recognised type at each start.
  for (const Placed& p : image.placed) {
    SignatureMemory memory;
    u32 type = 0;
    // Each file gets a fresh SignatureMemory and only its first sector, so its recognition stands
    // on that sector alone.
    const ByteView sector(image.bytes.data() + p.lba * kSectorBytes, kSectorBytes);
    ASSERT_TRUE(RecognizeSignature(sector, type, p.lba, memory)) << p.name;
    EXPECT_EQ(type, p.fixture.recognised) << p.name;
  }
  CarveSession session;
  const testing::CarveRun run = testing::CarveImage(session, image.bytes);
  CheckFound(image, run, 0);
  // After the whole image, no carve may still wait for data. This includes the files that straddle
  // a block boundary.
  EXPECT_TRUE(session.Pending().Empty());
}

// The whole image again behind an odd number of sectors: every hit moves by
// exactly that many, with the same result and size.
TEST_F(CarvingFixtures, ShiftedImageShiftsEveryHit) {
  const Image& image = TheImage();
  if (image.placed.empty()) GTEST_SKIP() << "no fixture tool is installed";
  CarveSession plain;
  const testing::CarveRun a = testing::CarveImage(plain, image.bytes);
  CarveSession shifted;
  const u64 shift = 1000003;
  const testing::CarveRun b = testing::CarveImage(shifted, image.bytes, shift);
  // Equal counts, plus each plain hit found at lba + shift, mean the shifted run has exactly the
  // same hits and no extra ones.
  ASSERT_EQ(a.hits.size(), b.hits.size());
  for (const auto& [lba, hit] : a.hits) {
    const auto it = b.hits.find(lba + shift);
    ASSERT_NE(it, b.hits.end()) << lba;
    EXPECT_EQ(it->second.type, hit.type) << lba;
    EXPECT_EQ(it->second.result, hit.result) << lba;
    EXPECT_EQ(it->second.size, hit.size) << lba;
  }
  CheckFound(image, b, shift);
}

// Every sector is fed in order to both recognisers, junk included. Each recogniser keeps its own
// memory across sectors, and they must agree on every answer and type. This test needs no placed
// file, so it runs even without the tools.
TEST_F(CarvingFixtures, DispatchAgreesWithPlainOrderOnRealData) {
  const Image& image = TheImage();
  SignatureMemory fast;
  SignatureMemory slow;
  const ByteView all(image.bytes.data(), image.bytes.size());
  u32 recognised = 0;
  for (std::size_t s = 0; s < image.bytes.size() / kSectorBytes; ++s) {
    const ByteView sector = all.Sub(s * kSectorBytes, kSectorBytes);
    u32 a = 0;
    u32 b = 0;
    const bool ra = RecognizeSignature(sector, a, s, fast);
    ASSERT_EQ(ra, RecognizeSignatureInOrder(sector, b, s, slow)) << s;
    ASSERT_EQ(a, b) << s;
    recognised += ra ? 1 : 0;
  }
  // At least one recognition per placed file. Junk can add chance matches, so the count is not
  // compared for equality.
  EXPECT_GE(recognised, image.placed.size());
}

TEST_F(CarvingFixtures, HitsBecomeNamedFoundFiles) {
  const Image& image = TheImage();
  if (image.placed.empty()) GTEST_SKIP() << "no fixture tool is installed";
  CarveSession session;
  const testing::CarveRun run = testing::CarveImage(session, image.bytes);
  // HitToFoundFile files into this carved volume, which gets its root records first.
  PartInfo volume;
  volume.FsKind = FileSystemKind::kCarved;
  CreateRootRecords(volume);
  std::map<u64, u32> ids;
  for (const auto& [lba, hit] : run.hits) {
    // An id of 0 means the hit made no file. Only the others are kept, keyed by start sector.
    if (const u32 id = session.HitToFoundFile(volume, hit)) ids[lba] = id;
  }
  for (const Placed& p : image.placed) {
    SCOPED_TRACE(p.name);
    const auto it = ids.find(p.lba);
    if (p.fixture.expect == Expect::kInvalid) {
      EXPECT_EQ(it, ids.end());
      continue;
    }
    ASSERT_NE(it, ids.end());
    const FoundFileInfo* file = GetFileRecordRaw(volume, it->second, false);
    ASSERT_NE(file, nullptr);
    EXPECT_GE(it->second, kCarvedFirstFileId);
    EXPECT_EQ(file->dataLba, p.lba);
    EXPECT_EQ(file->flags, kFlagInUse);
    const u32 type = file->typeId;
    EXPECT_EQ(file->parentId, CarvedFilingType(type));
    char hex[32];
    // The name must end in the start sector in lowercase hex and a dot, e.g. sector 300 gives
    // "12c.", followed by the type's kind name.
    std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(p.lba));
    const std::u16string name(file->name.view());
    // A RIFF file of no known form is named for its container.
    const std::u16string tail = ToUtf16(hex) + (type == kRiffUnknownType ? u"riff" : std::u16string(KindName(type)));
    // Only the tail is compared, since document types can carry details in front, as the Word
    // check below shows.
    ASSERT_GE(name.size(), tail.size());
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    // The type folder sits under its class folder, under the root.
    const FoundFileInfo* folder = GetFileRecordRaw(volume, file->parentId, false);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->flags, kFlagInUse | kFlagFolder);
    const FoundFileInfo* cls = GetFileRecordRaw(volume, folder->parentId, false);
    ASSERT_NE(cls, nullptr);
    // The chain is file, then type folder, then class folder, then the root.
    EXPECT_EQ(cls->parentId, kRootId);
  }
  // The Word document carries its author and first words in its name, and
  // is filed under the Word group.
  for (const Placed& p : image.placed) {
    // A docx the tool could not make, or one that made no file, is skipped here rather than
    // failing.
    if (p.name != "report.docx" || !ids.count(p.lba)) continue;
    const FoundFileInfo* file = GetFileRecordRaw(volume, ids[p.lba], false);
    const std::u16string name(file->name.view());
    // rfind from position 0 returning 0 is a starts-with test.
    EXPECT_EQ(name.rfind(u"Ann__", 0), 0u) << ToUtf8(name);
    EXPECT_NE(name.find(u"Quarterly report__"), std::u16string::npos) << ToUtf8(name);
    // The document is filed under the Word group rather than under its own type folder.
    EXPECT_EQ(file->parentId, kWordGroupType);
  }
}

// A compound document of about 44 MiB made by xlwt, starting 6 MiB into its
// block: its first 48 MiB reach into the seventh block, which the window
// holds with the first.
TEST_F(CarvingFixtures, ACompoundDocumentOf44MiBStartingLateInItsBlockIsFinished) {
  // 65536 rows of 660 characters give the size checked below. MadeFile keeps the result, so only
  // the first run pays for building it.
  const auto bytes = MadeFile("big.xls", kPython +
                                             "'import xlwt,sys; b=xlwt.Workbook(); s=b.add_sheet(\"Big\"); "
                                             "[s.write(r,0,(\"%06d\"%r)*110) for r in range(65536)]; "
                                             "b.save(sys.argv[1])' {out}");
  if (!bytes) GTEST_SKIP() << "python3-xlwt is not installed";
  ASSERT_GT(bytes->size(), 40u << 20);
  ASSERT_LT(bytes->size(), 48u << 20);
  // Zeros around the file rather than junk, and the image is 8 blocks long.
  Bytes image(8 * kBlockBytes, 0);
  const std::size_t start = 6u << 20;
  std::copy(bytes->begin(), bytes->end(), image.begin() + start);
  CarveSession session;
  const testing::CarveRun run = testing::CarveImage(session, image);
  // at() throws when no hit starts at the file's sector, which fails the test.
  const SignatureHit& hit = run.hits.at(start / kSectorBytes);
  // 87 is the sized type the fixture table gives book.xls.
  EXPECT_EQ(hit.type, 87);
  EXPECT_EQ(hit.result, kCarveValid);
  EXPECT_EQ(hit.size, bytes->size());
  EXPECT_TRUE(session.Pending().Empty());
}

}  // namespace
}  // namespace solvane
