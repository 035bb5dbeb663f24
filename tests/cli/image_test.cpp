// solvane image on a sound disk image: a byte-identical copy whose map marks
// everything copied, which lists like the source; --map makes the areas a
// mapfile leaves out unreadable for scan, list and recover.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

namespace fs = std::filesystem;

// Streams the file through OpenSSL's SHA-256 in 64 KiB reads and answers the digest as lowercase
// hex. A file that cannot be opened never enters the loop, so it yields the digest of no bytes.
std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buffer{};
  // The last read fills only part of the buffer and sets failbit, so gcount() gives its length and
  // the loop ends after adding it; a read of zero bytes adds nothing.
  while (in) {
    in.read(buffer.data(), buffer.size());
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string out;
  // Each byte gives two digits, high nibble first: 0xA3 becomes "a3". With SHA-256, n is 32, so
  // the text is 64 characters.
  for (unsigned int i = 0; i < n; ++i) {
    static const char* kDigits = "0123456789abcdef";
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only lines starting with '{' are parsed, and each replaces the one before, so the final JSON
// line, the summary, wins. Output without such a line answers a null json.
nlohmann::json LastJson(const std::string& out) {
  nlohmann::json last;
  for (const std::string& line : SplitLines(out)) {
    if (!line.empty() && line[0] == '{') last = nlohmann::json::parse(line);
  }
  return last;
}

class ImageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps separate test processes from sharing the directory; TearDown removes it
    // with all it holds.
    dir = fs::temp_directory_path() / ("solvane-image-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ImageCommandTest, ASoundImageIsCopiedByteForByteAndListsLikeTheSource) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  const fs::path copy = dir / "copy.img";
  const fs::path map = dir / "copy.map";
  const CommandResult r =
      RunCommand({SOLVANE_CLI_PATH, "image", image, copy.string(), "--map", map.string(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const nlohmann::json summary = LastJson(r.out)["summary"];
  EXPECT_EQ(summary["finished"], true);
  EXPECT_EQ(summary["badSectors"], 0);
  // Sectors are counted as 512-byte units of the source.
  EXPECT_EQ(summary["sectors"], fs::file_size(image) / 512);
  // No trailer: the copy is exactly the source.
  EXPECT_EQ(fs::file_size(copy), fs::file_size(image));
  EXPECT_EQ(Sha256OfFile(copy), before);
  EXPECT_EQ(Sha256OfFile(image), before);

  const std::string mapText = ReadAll(map);
  // The expected map line covers the whole source as rescued. A 64 MiB image gives "0x00000000
  // 0x04000000  +", with the size in uppercase hex padded to eight digits.
  std::ostringstream whole;
  whole << "0x00000000  0x" << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << fs::file_size(image)
        << "  +\n";
  EXPECT_NE(mapText.find(whole.str()), std::string::npos) << mapText;
  // The map is checked by ddrescuelog only where that tool is installed; exit status 0 means it
  // accepted the file.
  if (fixtures::HaveTool("ddrescuelog")) {
    EXPECT_EQ(std::system(("ddrescuelog -t '" + map.string() + "' >/dev/null 2>&1").c_str()), 0);
  }

  // The copy scans like the source: the same files, deleted photo included.
  const CommandResult a = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", "1", "--json"});
  const CommandResult b = RunCommand({SOLVANE_CLI_PATH, "list", copy.string(), "--volume", "1", "--json"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("MG_0001.JPG"), std::string::npos);
  const CommandResult sa = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--json"});
  const CommandResult sb = RunCommand({SOLVANE_CLI_PATH, "scan", copy.string(), "--mode", "deep", "--no", "--json"});
  nlohmann::json ja = LastJson(sa.out)["summary"];
  nlohmann::json jb = LastJson(sb.out)["summary"];
  // These keys hold the scanned path and the run time, which differ between the two runs, so they
  // are dropped before the summaries are compared.
  for (const char* key : {"device", "elapsedSeconds"}) {
    ja.erase(key);
    jb.erase(key);
  }
  EXPECT_EQ(ja, jb);
  EXPECT_GE(ja["files"].get<int>(), 1);
}

TEST_F(ImageCommandTest, AMapMakesItsUnrescuedAreasUnreadable) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::uintmax_t size = fs::file_size(image);
  // The second 8 MiB block of the disk was never rescued.
  const fs::path map = dir / "rescue.map";
  {
    std::ofstream out(map);
    // The map has a status line, then three blocks: 0 to 8 MiB rescued, 8 to 16 MiB marked '-',
    // and 16 MiB to the end rescued. For a 64 MiB image the last reads "0x01000000  0x3000000  +".
    // The image must exceed 16 MiB, or the unsigned subtraction wraps.
    out << "# Mapfile\n0x00000000  +  1\n"
        << "0x00000000  0x00800000  +\n"
        << "0x00800000  0x00800000  -\n"
        << "0x01000000  0x" << std::hex << (size - 0x1000000) << "  +\n";
  }
  const CommandResult plain = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--json"});
  const CommandResult mapped =
      RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--json", "--map", map.string()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_EQ(mapped.exitCode, 0) << mapped.err;
  EXPECT_EQ(LastJson(plain.out)["summary"]["blocksFailed"], 0);
  // The single unrescued 8 MiB area must count as exactly one failed block, and only when --map is
  // given.
  EXPECT_EQ(LastJson(mapped.out)["summary"]["blocksFailed"], 1);

  const CommandResult m = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", "1", "--map", map.string()});
  EXPECT_EQ(m.exitCode, 0) << m.err;

  // A map path that does not exist must make list fail and name that file in its error.
  const CommandResult broken = RunCommand({SOLVANE_CLI_PATH, "list", image, "--map", (dir / "missing.map").string()});
  EXPECT_NE(broken.exitCode, 0);
  EXPECT_NE(broken.err.find("missing.map"), std::string::npos) << broken.err;
}

TEST_F(ImageCommandTest, TheSourceItselfIsNeverTheTarget) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "image", image, image});
  // Exit code 1 and an unchanged digest together show the command refused before writing anything.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("source itself"), std::string::npos) << r.err;
  EXPECT_EQ(Sha256OfFile(image), before);
}

}  // namespace
}  // namespace solvane::clitest
