// Volumes as real tools and real damage leave them: FAT with logical sectors
// of 1024 and 4096 bytes (mkfs.fat -S, filled with mtools), 8.3 names with
// the lower-case flags, and an NTFS file record torn in one sector (a copy of
// a volume made by mkntfs and ntfs-3g, damaged here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

namespace fs = std::filesystem;

clitest::CommandResult Cat(const std::string& image, int volume, const std::string& path) {
  return clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image, "--volume", std::to_string(volume), "--path", path});
}

std::string Sha256Of(const std::string& bytes) {
  const std::string tmp = fixtures::FixtureDir() + "/.real_media_test." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const clitest::CommandResult r = clitest::RunCommand({"sha256sum", tmp});
  fs::remove(tmp);
  return r.out.substr(0, 64);
}

// "/Photos/IMG_0002.JPG" as a deleted 8.3 entry is listed "/Photos/!MG_0002.JPG".
std::string DeletedShortPath(const std::string& path) {
  std::string out = path;
  const std::size_t slash = out.rfind('/');
  if (slash + 1 < out.size()) out[slash + 1] = '!';
  return out;
}

// Every file mtools put on the FAT volumes of 1024- and 4096-byte sectors is
// listed at its path with its size, deleted ones as deleted, and reads back
// with the bytes that were put in.
TEST(FatLogicalSectors, EveryFileIsListedAndReadsBackByteIdentical) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_sectors");
  const fixtures::Manifest manifest = fixtures::ReadManifest("fat_sectors");
  ASSERT_EQ(manifest.volumes.size(), 2u);
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::map<std::uint64_t, int> volumeOfStart;
  for (std::size_t i = 0; i < manifest.volumes.size(); ++i) {
    volumeOfStart[manifest.volumes[i].start] = static_cast<int>(i + 1);
  }
  std::size_t compared = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    const int volume = volumeOfStart.at(f.volumeStart);
    // Deleted files with a long name keep it; the others lose their first
    // character.
    const ListedFile* found = nullptr;
    for (const ListedFile& l : run.files) {
      if (l.volume == volume && !l.dir && l.deleted == f.deleted &&
          (l.path == f.path || (f.deleted && l.path == DeletedShortPath(f.path)))) {
        found = &l;
      }
    }
    ASSERT_NE(found, nullptr) << (f.deleted ? "deleted " : "live ") << f.path << " on volume " << volume;
    EXPECT_EQ(found->size, f.size) << f.path;
    const clitest::CommandResult cat = Cat(image, volume, found->path);
    ASSERT_EQ(cat.exitCode, 0) << found->path << ": " << cat.err;
    EXPECT_EQ(Sha256Of(cat.out), f.sha256) << found->path << " on volume " << volume;
    ++compared;
  }
  EXPECT_EQ(compared, 22u);
}

// mtools writes "café" as the 8.3 name "CAFÉ" (0x90 of the code page) with
// the lower-case flag of the base name, and "lower.txt" with both flags: the
// names read as they were given, the É lowered through the code page.
TEST(FatLogicalSectors, ShortNamesWithLowerCaseFlagsReadAsGiven) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_sectors");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const int volume : {1, 2}) {
    for (const char* path : {"/caf\xC3\xA9", "/lower.txt"}) {
      bool listed = false;
      for (const ListedFile& l : run.files) listed = listed || (l.volume == volume && l.path == path && !l.deleted);
      EXPECT_TRUE(listed) << path << " on volume " << volume;
    }
    const clitest::CommandResult cat = Cat(image, volume, "/caf\xC3\xA9");
    EXPECT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "Un caf\xC3\xA9, s'il vous pla\xC3\xAEt.\n");
  }
  for (const ListedFile& l : run.files) {
    EXPECT_NE(l.path, "/CAF\xC3\x89") << "the lower-case flag was not applied";
  }
}

// Damages the update-sequence value at the end of the second sector of the
// FILE record that names `name` (in its first sector), the first such record
// after startByte in the image file copy; false when there is none.
bool TearRecordOf(const std::string& copy, std::uint64_t startByte, const std::u16string& name) {
  std::fstream io(copy, std::ios::in | std::ios::out | std::ios::binary);
  if (!io) return false;
  std::string pattern;
  for (const char16_t c : name) {
    pattern.push_back(static_cast<char>(c & 0xFF));
    pattern.push_back(static_cast<char>(c >> 8));
  }
  std::vector<char> record(1024);
  const std::uint64_t size = fs::file_size(copy);
  for (std::uint64_t at = startByte; at + record.size() <= size; at += record.size()) {
    io.seekg(static_cast<std::streamoff>(at));
    io.read(record.data(), static_cast<std::streamsize>(record.size()));
    if (!io) return false;
    if (std::string_view(record.data(), 4) != "FILE") continue;
    if (std::string_view(record.data(), 512).find(pattern) == std::string_view::npos) continue;
    // The last word of the second sector holds the update sequence number;
    // another value marks the sector as torn.
    record[1022] = static_cast<char>(record[1022] ^ 0x5A);
    io.seekp(static_cast<std::streamoff>(at + 1022));
    io.write(record.data() + 1022, 1);
    return static_cast<bool>(io);
  }
  return false;
}

// A FILE record whose second sector is torn keeps what lies in its first:
// the file is still listed at its path with its size, and nothing else of
// the volume is lost.
TEST(NtfsTornRecord, FileIsStillListedWithItsName) {
  SOLVANE_FIXTURE_IMAGE(image, "ntfs_listing");
  const fixtures::Manifest manifest = fixtures::ReadManifest("ntfs_listing");
  ASSERT_EQ(manifest.volumes.size(), 1u);
  const ListRun sound = RunList(image);
  ASSERT_EQ(sound.exitCode, 0) << sound.err;
  // Its attributes (times, name, the run list of its data) all lie in the
  // first sector.
  const std::string path = "/Deep/One/Two/Three/bottom.txt";
  ASSERT_TRUE(sound.byPath.contains(path));

  const std::string copy = fixtures::FixtureDir() + "/.torn_ntfs." + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(clitest::RunCommand({"cp", "--sparse=always", image, copy}).exitCode, 0);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  const bool torn = TearRecordOf(copy, manifest.volumes[0].start * 512, u"bottom.txt");
  const ListRun damaged = RunList(copy);
  fs::remove(copy);
  ASSERT_TRUE(torn) << "no FILE record of bottom.txt found";
  ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
  ASSERT_TRUE(damaged.byPath.contains(path)) << "the torn record's file is gone";
  EXPECT_FALSE(damaged.byPath.at(path).deleted);
  // Every entry is listed as before, the torn record's file with its size.
  for (const ListedFile& f : sound.files) {
    const auto it = damaged.byPath.find(f.path);
    ASSERT_NE(it, damaged.byPath.end()) << f.path;
    EXPECT_EQ(it->second.size, sound.byPath.at(f.path).size) << f.path;
  }
}

}  // namespace
}  // namespace solvane::listtest
