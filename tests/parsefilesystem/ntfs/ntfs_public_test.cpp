// The public NTFS images (written by Windows and by the Linux ntfs3 driver)
// list like The Sleuth Kit lists them, and their files read back as icat
// reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fixtures/fixture_paths.h"
#include "parsefilesystem/ntfs/ntfs_volume_util.h"
#include "storage/bootsector.h"

namespace solvane {
namespace {

using ntfstest::FlsEntry;

const std::string kPublicDir = SOLVANE_SOURCE_DIR "/../shared/fixtures/public/dfir_ntfs";

// Unpacks NAME.raw.gz into the build tree once; empty when it is not there.
std::string PublicImage(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string gz = kPublicDir + "/" + name + ".raw.gz";
  if (!fs::exists(gz)) return {};
  const std::string dir = fixtures::FixtureDir() + "/public";
  fs::create_directories(dir);
  const std::string out = dir + "/" + name + ".raw";
  if (!fs::exists(out)) {
    const std::string tmp = out + ".tmp";
    if (std::system(("gzip -dc '" + gz + "' > '" + tmp + "'").c_str()) != 0) return {};
    fs::rename(tmp, out);
  }
  return out;
}

struct PublicCase {
  const char* name;
  u64 start;
};

class NtfsPublicImage : public ::testing::TestWithParam<PublicCase> {};

// Entries of fls that a listing of records shows: named files and folders,
// no alternate streams, no orphan folder of fls's own making.
bool Comparable(const FlsEntry& e) {
  if (e.path.find(':') != std::string::npos) return false;
  if (e.path.rfind("/$OrphanFiles", 0) == 0) return false;
  return e.type == "r/r" || e.type == "d/d" || e.type == "-/r" || e.type == "-/d";
}

TEST_P(NtfsPublicImage, ListsLikeFlsAndReadsLikeIcat) {
  const PublicCase c = GetParam();
  const std::string image = PublicImage(c.name);
  if (image.empty()) GTEST_SKIP() << "public image " << c.name << " not available";
  SOLVANE_REQUIRE_TOOL("fls");
  PartInfo volume;
  ASSERT_TRUE(ntfstest::ListImageVolume(image, c.start, volume));
  const auto listed = ntfstest::ListingByPath(volume);

  const std::vector<FlsEntry> fls = ntfstest::RunFls(image, c.start);
  ASSERT_FALSE(fls.empty());
  u32 checked = 0;
  for (const FlsEntry& e : fls) {
    if (!Comparable(e) || e.deleted) continue;
    // Listed at the same path (every name of a file with hard links), with its size.
    bool found = false;
    auto [lo, hi] = listed.equal_range(e.path);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.deleted) continue;
      found = true;
      if (!it->second.folder) {
        EXPECT_EQ(it->second.size, e.size) << e.path;
      }
    }
    EXPECT_TRUE(found) << e.path << " (record " << e.inode << ") is not listed";
    ++checked;
  }
  EXPECT_GT(checked, 10u);

  // Files read back as icat reads them.
  SOLVANE_REQUIRE_TOOL("icat");
  u32 read = 0;
  for (const auto& [path, item] : listed) {
    if (item.folder || item.deleted || item.size == 0 || item.size > (8u << 20) ||
        path.find("/$") != std::string::npos) {
      continue;
    }
    const auto it =
        std::find_if(fls.begin(), fls.end(), [&](const FlsEntry& e) { return e.path == path && !e.deleted; });
    if (it == fls.end()) continue;
    const std::string want =
        ntfstest::RunTool("icat -o " + std::to_string(c.start) + " '" + image + "' " + std::to_string(it->inode));
    FileReadStatus status{};
    const std::string got = ntfstest::ReadAll(volume, item.id, &status);
    EXPECT_EQ(status, FileReadStatus::kOk) << path;
    EXPECT_TRUE(got == want) << path << ": " << got.size() << " bytes read, icat gives " << want.size();
    if (++read >= 200) break;
  }
  EXPECT_GT(read, 0u);
}

INSTANTIATE_TEST_SUITE_P(DfirNtfs, NtfsPublicImage,
                         ::testing::Values(PublicCase{"ntfs3", 0}, PublicCase{"ntfs3_attrlist", 0},
                                           PublicCase{"ntfs_index", 128}),
                         [](const auto& param) { return std::string(param.param.name); });

// The boot sectors of volumes with other cluster and sector sizes: records
// of 1024 to 4096 bytes, given as a power of two (0xF6) or as a cluster count
// (512: 2 clusters of 512 bytes; 4Kn: 1 cluster of 4096 bytes), whatever the
// disk geometry; clusters of at most 128 sectors (not 128 KiB clusters).
TEST(NtfsPublicBoot, BootSectorsAsTheTestDecides) {
  struct Case {
    const char* file;
    bool ntfs;
  };
  for (const Case& c : {Case{"512.boot", true}, Case{"4k.boot", true}, Case{"4kn.boot", true}, Case{"64k.boot", true},
                        Case{"128k.boot", false}, Case{"nobootcode.boot", false}}) {
    const std::string path = kPublicDir + "/" + c.file;
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << path << " not available";
    std::array<u8, 512> s{};
    in.read(reinterpret_cast<char*>(s.data()), s.size());
    EXPECT_EQ(IsNtfsBootSector(ByteView(s.data(), s.size())), c.ntfs) << c.file;
  }
}

}  // namespace
}  // namespace solvane
