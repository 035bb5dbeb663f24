#include "filetypes/readers/tiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_tools.h"

namespace solvane {
namespace {

using testing::View;

struct Field {
  u16 tag;
  u16 type;
  u32 count;
  u32 value;  // the value itself (4 bytes or less) or its offset
};

// A little-endian TIFF put together field by field.
class TiffBytes {
 public:
  explicit TiffBytes(std::size_t size) : bytes(size, 0) {
    bytes[0] = 'I';
    bytes[1] = 'I';
    PutU16(bytes, 2, 42);
    PutU32(bytes, 4, 8);
  }
  void Ifd(std::size_t at, const std::vector<Field>& fields, u32 next = 0) {
    PutU16(bytes, at, static_cast<u16>(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t e = at + 2 + 12 * i;
      PutU16(bytes, e, fields[i].tag);
      PutU16(bytes, e + 2, fields[i].type);
      PutU32(bytes, e + 4, fields[i].count);
      PutU32(bytes, e + 8, fields[i].value);
    }
    PutU32(bytes, at + 2 + 12 * fields.size(), next);
  }
  u32 Text(std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return static_cast<u32>(at);
  }
  std::vector<u8> bytes;
};

TEST(TiffMake, MakeTextsPickTheRawType) {
  struct Case {
    const char* make;
    u32 type;
  };
  const Case cases[] = {
      {"Canon", 49},
      {"NIKON CORPORATION", 92},
      {"PENTAX Corporation", 98},
      {"SONY", 101},
      {"OLYMPUS IMAGING CORP.", 104},
      {"Panasonic", 50},
      {"Hasselblad", 50},
      {"SAMSUNG", 52},
      {"Mamiya", 102},
      {"NIKON and Canon", 49},
      {"canon", 50},
      {"Leaf", 50},
      {"", 50},
  };
  for (const Case& c : cases) EXPECT_EQ(CameraTypeFromMake(c.make), c.type) << c.make;
}

// A raw file laid out as the makers do: a small preview in IFD0, the raw
// data in a sub-directory (linked with the IFD field type) whose strip ends
// past 40 MiB, an Exif directory with the date.
TEST(TiffSize, RawDataInASubDirectoryBeyond40MiB) {
  TiffBytes t(kTiffReadBytes);
  const u32 make = t.Text(400, "NIKON CORPORATION");
  const u32 model = t.Text(430, "NIKON D850");
  const u32 date = t.Text(460, "2020:05:06 07:08:09");
  t.Ifd(8, {{256, 4, 1, 160},
            {271, 2, 18, make},
            {272, 2, 11, model},
            {273, 4, 1, 4096},
            {279, 4, 1, 57600},
            {330, 13, 1, 1000},
            {34665, 4, 1, 2000}});
  t.Ifd(1000, {{256, 4, 1, 8256}, {273, 4, 1, 43 * 1048576}, {279, 4, 1, 9 * 1048576}});
  t.Ifd(2000, {{36867, 2, 20, date}});
  const TiffWalk walk = WalkTiff(View(t.bytes));
  EXPECT_EQ(walk.make, "NIKON CORPORATION");
  EXPECT_EQ(walk.model, "NIKON D850");
  EXPECT_EQ(walk.dateTime, "2020:05:06 07:08:09");
  EXPECT_EQ(walk.ifdCount, 3u);
  const SizeResult r = TiffSizeRule(View(t.bytes));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 92u);
  EXPECT_EQ(r.size, 52u * 1048576);  // the raw strip's end, past what was read

  // The same directories from 1 MiB of data: all of them are there, so the
  // answer does not wait for 40 MiB.
  const std::vector<u8> first(t.bytes.begin(), t.bytes.begin() + 1048576);
  EXPECT_EQ(TiffSizeRule(View(first)).size, 52u * 1048576);
}

TEST(TiffSize, WaitsForDirectoriesBeyondTheData) {
  TiffBytes t(3 * 1048576);
  t.Ifd(8, {{273, 4, 1, 4096}, {279, 4, 1, 100}}, 2500000);
  t.Ifd(2500000, {{273, 4, 1, 100000}, {279, 4, 1, 3000000}});
  const std::vector<u8> part(t.bytes.begin(), t.bytes.begin() + 2 * 1048576);
  const SizeResult early = TiffSizeRule(View(part));
  ASSERT_EQ(early.status, SizeStatus::kNeedMore);
  EXPECT_EQ(early.needOffset, 0u);
  EXPECT_EQ(early.needLength, kTiffReadBytes);
  const SizeResult whole = TiffSizeRule(View(t.bytes));
  ASSERT_EQ(whole.status, SizeStatus::kValid);
  EXPECT_EQ(whole.size, 3100000u);
  EXPECT_EQ(whole.type, 50u);
}

TEST(TiffSize, HostileDirectoriesEndTheWalk) {
  // Next links that point back, at themselves, or to a directory visited as
  // a sub-directory: each directory is walked once.
  {
    TiffBytes t(65536);
    t.Ifd(8, {{273, 4, 1, 0}, {279, 4, 1, 10}, {330, 4, 2, 600}}, 1000);
    PutU32(t.bytes, 600, 8);
    PutU32(t.bytes, 604, 1000);
    t.Ifd(1000, {{330, 4, 1, 8}}, 8);
    const TiffWalk walk = WalkTiff(View(t.bytes));
    EXPECT_EQ(walk.ifdCount, 2u);
  }
  // A chain of Exif links 100 deep: followed 8 levels down.
  {
    TiffBytes t(65536);
    for (u32 i = 0; i < 100; ++i) t.Ifd(8 + 100 * i, {{34665, 4, 1, 8 + 100 * (i + 1)}});
    EXPECT_EQ(WalkTiff(View(t.bytes)).ifdCount, 9u);
  }
  // 512 sub-directory links to one directory, and one link too many.
  {
    TiffBytes t(65536);
    for (u32 i = 0; i < 512; ++i) PutU32(t.bytes, 4096 + 4 * i, 20000);
    t.Ifd(8, {{330, 4, 512, 4096}});
    t.Ifd(20000, {{273, 4, 1, 2 * 1048576}, {279, 4, 1, 1048576}});
    EXPECT_EQ(WalkTiff(View(t.bytes)).ifdCount, 2u);
    EXPECT_EQ(TiffSizeRule(View(t.bytes)).size, 3u * 1048576);
    t.Ifd(8, {{330, 4, 513, 4096}});
    EXPECT_EQ(WalkTiff(View(t.bytes)).ifdCount, 1u);
  }
  // A count whose size in bytes passes 2^32: with 32-bit arithmetic it would
  // wrap to 8 bytes and the walk would go on to the strip.
  {
    TiffBytes t(65536);
    t.Ifd(8, {{259, 12, 0x20000001, 100}, {273, 4, 1, 1048576}, {279, 4, 1, 4 * 1048576}});
    const TiffWalk walk = WalkTiff(View(t.bytes));
    EXPECT_LT(walk.extent, 65536u);
    EXPECT_FALSE(walk.ranOut);
    EXPECT_EQ(TiffSizeRule(View(t.bytes)).status, SizeStatus::kInvalid);
  }
  // A strip that would end past 4 GiB is no strip of this file.
  {
    TiffBytes t(65536);
    t.Ifd(8, {{273, 4, 1, 0xFFFFF000u}, {279, 4, 1, 0x10000}});
    EXPECT_LT(WalkTiff(View(t.bytes)).extent, 65536u);
  }
  // Entry counts of 0 and above 512, and a header with no directory.
  for (u16 count : {u16{0}, u16{513}}) {
    TiffBytes t(65536);
    PutU16(t.bytes, 8, count);
    EXPECT_EQ(WalkTiff(View(t.bytes)).extent, 0u);
  }
  EXPECT_EQ(TiffSizeRule(View(std::vector<u8>{'I', 'I', 42, 0})).status, SizeStatus::kInvalid);
  EXPECT_EQ(TiffSizeRule(View(std::vector<u8>{'X', 'X', 42, 0, 8, 0, 0, 0})).status, SizeStatus::kInvalid);
}

// ---------------------------------------------------------------------------
// Files made by ImageMagick, with maker tags set by tiffset.

std::optional<std::vector<u8>> MakeTiff(const std::string& name, const std::string& geometry) {
  if (!testing::HaveTool("convert")) return std::nullopt;
  return testing::MadeFile(
      name, "convert -size " + geometry + " xc:gray +noise Random -depth 8 -type TrueColor -compress none {out}");
}

std::optional<std::vector<u8>> WithMake(const std::string& name, const std::vector<u8>& tiff, const std::string& make) {
  if (!testing::HaveTool("tiffset")) return std::nullopt;
  const std::string source = testing::WorkDir() + "/src_" + name;
  if (!testing::WriteBytes(source, tiff)) return std::nullopt;
  return testing::MadeFile(name, "cp '" + source + "' {out} && tiffset -s 271 '" + make +
                                     "' {out} && tiffset -s 306 '2021:02:03 04:05:06' {out}");
}

TEST(TiffTools, ImageMagickTiffsBySizeAndMaker) {
  const auto big = MakeTiff("big.tif", "1200x800");
  const auto small = MakeTiff("small.tif", "800x640");
  if (!big || !small) GTEST_SKIP() << "ImageMagick convert is not installed";

  std::vector<u8> disk = *big;
  disk.resize(disk.size() + 65536, 0);
  const SizeResult r = TiffSizeRule(View(disk));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.size, big->size());  // 2.9 MB, no make: raw
  EXPECT_EQ(r.type, 50u);

  std::vector<u8> smallDisk = *small;  // 1.5 MB: too small to be a found file
  smallDisk.resize(smallDisk.size() + 65536, 0);
  EXPECT_EQ(TiffSizeRule(View(smallDisk)).status, SizeStatus::kInvalid);

  if (!testing::HaveTool("tiffset")) GTEST_SKIP() << "tiffset (libtiff-tools) is not installed";
  struct Case {
    const char* name;
    const char* make;
    u32 type;
  };
  const Case cases[] = {{"canon.tif", "Canon", 49},
                        {"nikon.tif", "NIKON CORPORATION", 92},
                        {"sony.tif", "SONY", 101},
                        {"olympus.tif", "OLYMPUS IMAGING CORP.", 104}};
  for (const Case& c : cases) {
    const auto tagged = WithMake(c.name, *big, c.make);
    ASSERT_TRUE(tagged.has_value()) << c.name;
    std::vector<u8> bytes = *tagged;
    if (c.type == 104) bytes[2] = 'R', bytes[3] = 'O';  // the ORF header mark
    const std::size_t length = bytes.size();
    bytes.resize(length + 65536, 0);
    const SizeResult tr = TiffSizeRule(View(bytes));
    ASSERT_EQ(tr.status, SizeStatus::kValid) << c.name;
    EXPECT_EQ(tr.type, c.type) << c.name;
    EXPECT_EQ(tr.size, length) << c.name;
    EXPECT_EQ(WalkTiff(View(bytes)).dateTime, "2021:02:03 04:05:06") << c.name;
  }
}

// Header-only files from real cameras: the maker texts and directories as
// the cameras wrote them (the image data was stripped, so they are too small
// to be found files).
TEST(TiffSamples, RealCameraHeaders) {
  struct Case {
    const char* path;
    const char* make;
    const char* model;
    u32 type;
  };
  const Case cases[] = {
      {"exiftool/CanonRaw.cr2", "Canon", "Canon EOS 350D DIGITAL", 49},
      {"exiftool/Nikon.nef", "NIKON CORPORATION", "NIKON D70", 92},
      {"exiftool/Panasonic.rw2", "Panasonic", "DMC-LX3", 50},
      {"exiftool/PhaseOne.iiq", "Leaf", "Credo 40", 50},
  };
  bool any = false;
  for (const Case& c : cases) {
    const auto bytes = testing::Sample(c.path);
    if (!bytes) continue;
    any = true;
    const TiffWalk walk = WalkTiff(View(*bytes));
    EXPECT_TRUE(walk.header) << c.path;
    EXPECT_EQ(walk.make, c.make) << c.path;
    EXPECT_EQ(walk.model, c.model) << c.path;
    EXPECT_FALSE(walk.dateTime.empty()) << c.path;
    EXPECT_EQ(CameraTypeFromMake(walk.make), c.type) << c.path;
    EXPECT_EQ(TiffSizeRule(View(*bytes)).status, SizeStatus::kInvalid) << c.path;
  }
  if (!any) GTEST_SKIP() << "public samples not found";

  // A DNG keeps the maker of its camera; its version tag makes it a DNG.
  if (const auto dng = testing::Sample("exiftool/DNG.dng")) {
    const TiffWalk walk = WalkTiff(View(*dng));
    EXPECT_EQ(walk.make, "Canon");
    EXPECT_TRUE(walk.dngVersion);
  }
  // Fujifilm and Sigma raw files are no TIFF structures.
  for (const char* path : {"exiftool/FujiFilm.raf", "exiftool/Sigma.x3f"}) {
    if (const auto bytes = testing::Sample(path)) {
      EXPECT_FALSE(WalkTiff(View(*bytes)).header) << path;
      EXPECT_EQ(TiffSizeRule(View(*bytes)).status, SizeStatus::kInvalid) << path;
    }
  }
}

// A full-length DNG: the real DNG header's directories with its strips
// grown to their place in a 3 MiB file.
TEST(TiffSamples, DngHeaderAsAFullLengthFile) {
  const auto dng = testing::Sample("exiftool/DNG.dng");
  if (!dng) GTEST_SKIP() << "public samples not found";
  std::vector<u8> file = *dng;
  // Behind the header, one more directory (in the file's big-endian order)
  // whose strip of 3 MiB ends the file.
  const u64 end = file.size();
  file.resize(end + 64, 0);
  std::vector<u8> be(2 + 2 * 12 + 4, 0);
  auto putBe16 = [&](std::size_t at, u16 v) { be[at] = static_cast<u8>(v >> 8), be[at + 1] = static_cast<u8>(v); };
  auto putBe32 = [&](std::size_t at, u32 v) {
    putBe16(at, static_cast<u16>(v >> 16)), putBe16(at + 2, static_cast<u16>(v));
  };
  putBe16(0, 2);
  putBe16(2, 273), putBe16(4, 4), putBe32(6, 1), putBe32(10, static_cast<u32>(end + 64));
  putBe16(14, 279), putBe16(16, 4), putBe32(18, 1), putBe32(22, 3 * 1048576);
  std::copy(be.begin(), be.end(), file.begin() + static_cast<std::ptrdiff_t>(end));
  // Link it after IFD0: IFD0 is at 8 in DNG.dng; its next link follows its entries.
  const u16 count = static_cast<u16>((file[8] << 8) | file[9]);
  const std::size_t link = 8 + 2 + 12 * count;
  ASSERT_EQ(file[link] | file[link + 1] | file[link + 2] | file[link + 3], 0);
  file[link] = static_cast<u8>(end >> 24), file[link + 1] = static_cast<u8>(end >> 16);
  file[link + 2] = static_cast<u8>(end >> 8), file[link + 3] = static_cast<u8>(end);
  file.resize(end + 64 + 3 * 1048576, 0x42);
  const SizeResult r = TiffSizeRule(View(file));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 52u);
  EXPECT_EQ(r.size, file.size());
}

}  // namespace
}  // namespace solvane
