// Names, labels and paths an attacker chooses, run through the program: the
// hostile_fat image (terminal controls and an unpaired surrogate in long
// names, code-page bytes and ESC in 8.3 names and the label), a source path
// and a mount point that are not UTF-8. Every --json line must parse, with
// "<key>_b64" carrying the exact bytes where the text is not UTF-8; nothing
// read from the disk may reach the terminal as a control; the image is the
// same after every case.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::ostringstream hex;
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << (digest[i] >> 4) << (digest[i] & 0xF);
  return hex.str();
}

std::string Base64Of(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string FromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t length = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // padding decodes as zeros
  out.resize(length);
  return out;
}

// Every line of a --json output as an object; a line that does not parse
// (as a text that is not UTF-8 would not) fails the test.
std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  for (const std::string& line : SplitLines(out)) {
    if (line.empty()) continue;
    try {
      lines.push_back(json::parse(line));
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not a JSON line (" << e.what() << "): " << line;
    }
  }
  return lines;
}

// The first control a terminal would act on, as an offset; npos when none.
// Line feeds end lines and stay; everything else below 0x20, DEL, the C1
// controls and the bidirectional overrides must have been escaped.
std::size_t FindTerminalControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return i;
    if (text.compare(i, 3, "\xe2\x80\xae") == 0 || text.compare(i, 3, "\xe2\x80\xa8") == 0) return i;
  }
  return std::string::npos;
}

void ExpectNoTerminalControl(const CommandResult& r, const std::string& what) {
  for (const std::string* stream : {&r.out, &r.err}) {
    const std::size_t at = FindTerminalControl(*stream);
    EXPECT_EQ(at, std::string::npos) << what << ": a control reaches the terminal at " << at << " in:\n"
                                     << stream->substr(at == std::string::npos ? 0 : (at > 60 ? at - 60 : 0), 120);
  }
}

// A temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = fs::temp_directory_path().string() + "/solvane-hostile-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every file below root, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names as the image script wrote them.
const std::string kTitle = "/\x1b]0;\x07 title.txt";
const std::string kClear = "/\x1b[2J\x1b clear.txt";
const std::string kUpDir = "/\x1b[1A\x1b dir";
const std::string kGone = "/\x1b[31m gone.txt";
// "\ud800SURR lone.txt": the surrogate as WTF-8 in path_b64, one U+FFFD for
// each of its three bytes in path.
const std::string kLoneBytes = "/\xed\xa0\x80SURR lone.txt";
const std::string kLoneText = "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdSURR lone.txt";

class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    SOLVANE_FIXTURE_IMAGE(image, "hostile_fat");
    image_ = image;
    sha_ = Sha256OfFile(image_);
  }
  void TearDown() override {
    if (!image_.empty()) {
      EXPECT_EQ(Sha256OfFile(image_), sha_) << "the source image was written";
    }
  }

  CommandResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), SOLVANE_CLI_PATH);
    return RunCommand(args);
  }

  // list --json of the image, by path (path_b64 where there is one).
  std::map<std::string, json> ListByPath(const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"list", source, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandResult r = Run(args);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    std::map<std::string, json> byPath;
    for (const json& j : JsonLines(r.out)) {
      const std::string key =
          j.contains("path_b64") ? "b64:" + j.at("path_b64").get<std::string>() : j.at("path").get<std::string>();
      byPath[key] = j;
    }
    return byPath;
  }

  std::string image_;
  std::string sha_;
};

TEST_F(HostileNames, ListJsonCarriesEveryNameExactly) {
  const std::map<std::string, json> byPath = ListByPath(image_);
  for (const std::string& path :
       std::vector<std::string>{kTitle, kClear, kUpDir, kUpDir + "/inside.txt", kGone, "/plain.txt"}) {
    ASSERT_EQ(byPath.count(path), 1u) << path;
    EXPECT_FALSE(byPath.at(path).contains("path_b64")) << path << ": UTF-8 text needs no bytes beside it";
  }
  EXPECT_TRUE(byPath.at(kGone).at("deleted").get<bool>());
  // A long name that is not valid UTF-16 is refused by the FAT listing,
  // which shows the 8.3 name instead (exFAT keeps it: HostileFuseVolumes).
  EXPECT_EQ(byPath.count("/SURR3L~1.TXT"), 1u);
  // The 8.3 names decode through the code page; ESC stays ESC.
  EXPECT_EQ(byPath.count("/C\x1b[2J.TXT"), 1u);
  EXPECT_EQ(byPath.count("/\xc3\xa9\xc3\x89\xce\x98\xc2\xa0.TXT"), 1u);  // CP437 82 90 E9 FF
}

TEST_F(HostileNames, ReadableOutputShowsNamesEscaped) {
  const CommandResult list = Run({"list", image_});
  EXPECT_EQ(list.exitCode, kExitOk) << list.err;
  ExpectNoTerminalControl(list, "list");
  for (const char* shown : {"/\\x1b]0;\\x07 title.txt", "/\\x1b[2J\\x1b clear.txt", "/\\x1b[1A\\x1b dir/inside.txt",
                            "/\\x1b[31m gone.txt", "\"\\x1b]0;pw\\x07"}) {
    EXPECT_NE(list.out.find(shown), std::string::npos) << shown << " not in\n" << list.out;
  }
  const CommandResult parts = Run({"partitions", image_});
  EXPECT_EQ(parts.exitCode, kExitOk) << parts.err;
  ExpectNoTerminalControl(parts, "partitions");
  EXPECT_NE(parts.out.find("\\x1b]0;pw\\x07"), std::string::npos) << parts.out;

  // cat's messages name what was asked for and what failed, escaped.
  const CommandResult missing = Run({"cat", image_, "--path", "/\x1b[2Jnothing\x1b]0;x\x07"});
  EXPECT_EQ(missing.exitCode, kExitFailed);
  EXPECT_EQ(missing.out, "");
  ExpectNoTerminalControl(missing, "cat");
  EXPECT_NE(missing.err.find("\\x1b[2Jnothing"), std::string::npos) << missing.err;
}

TEST_F(HostileNames, JsonLabelsAreExact) {
  const CommandResult parts = Run({"partitions", image_, "--json"});
  EXPECT_EQ(parts.exitCode, kExitOk) << parts.err;
  const std::vector<json> lines = JsonLines(parts.out);
  ASSERT_EQ(lines.size(), 1u) << parts.out;
  EXPECT_EQ(lines[0].at("label").get<std::string>().rfind("\x1b]0;pw\x07", 0), 0u) << lines[0].dump();
}

TEST_F(HostileNames, CatFindsAFileByItsName) {
  const CommandResult clear = Run({"cat", image_, "--path", kClear});
  EXPECT_EQ(clear.exitCode, kExitOk) << clear.err;
  EXPECT_EQ(clear.out.rfind("clear line 00001", 0), 0u);
}

TEST_F(HostileNames, RecoveringTwiceGivesTheSameSafeNames) {
  TempDir target;
  ASSERT_FALSE(target.path().empty());
  std::vector<std::vector<std::string>> runs;
  for (const char* name : {"first", "second"}) {
    const std::string dir = target.path() + "/" + name;
    ASSERT_TRUE(fs::create_directory(dir));
    const CommandResult r = Run({"recover", image_, "--to", dir});
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    ExpectNoTerminalControl(r, "recover");
    runs.push_back(FilesBelow(dir));
  }
  EXPECT_EQ(runs[0], runs[1]) << "the repaired names differ between two runs";
  EXPECT_GE(runs[0].size(), 8u);
  for (const std::string& file : runs[0]) {
    for (const char c : file) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control in the name " << file;
  }
  const std::string json_dir = target.path() + "/json";
  ASSERT_TRUE(fs::create_directory(json_dir));
  const CommandResult r = Run({"recover", image_, "--to", json_dir, "--json"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  const std::vector<json> lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().contains("summary")) << lines.back().dump();
}

// A source path and a save folder that are not UTF-8: every command's JSON
// parses, with the bytes beside the text.
TEST_F(HostileNames, PathsThatAreNotUtf8) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string source = dir.path() + "/disk-\xff\xfe.img";
  ASSERT_EQ(::symlink(image_.c_str(), source.c_str()), 0);

  const CommandResult parts = Run({"partitions", source, "--json"});
  EXPECT_EQ(parts.exitCode, kExitOk) << parts.err;
  for (const json& j : JsonLines(parts.out)) {
    if (j.contains("device_b64")) {
      EXPECT_EQ(j.at("device_b64"), Base64Of(source));
    }
  }
  EXPECT_EQ(ListByPath(source).size(), ListByPath(image_).size());

  const std::string to = dir.path() + "/to-\x82\xe9";
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  const CommandResult scan = Run({"scan", source, "--mode", "deleted", "--json", "--list", "--to", to, "--no"});
  EXPECT_EQ(scan.exitCode, kExitOk) << scan.err;
  bool sawSummary = false;
  bool sawFolder = false;
  for (const json& j : JsonLines(scan.out)) {
    if (!j.contains("summary")) continue;
    const json& s = j.at("summary");
    if (s.contains("device")) {
      sawSummary = true;
      EXPECT_EQ(s.at("device_b64"), Base64Of(source));
      EXPECT_EQ(s.at("device"), dir.path() + "/disk-\xef\xbf\xbd\xef\xbf\xbd.img");
    }
    if (s.contains("folder_b64")) {
      sawFolder = true;
      EXPECT_EQ(FromBase64(s.at("folder_b64").get<std::string>()).rfind(to, 0), 0u) << s.dump();
    }
  }
  EXPECT_TRUE(sawSummary) << scan.out;
  EXPECT_TRUE(sawFolder) << scan.out;
  EXPECT_FALSE(FilesBelow(to).empty());

  const CommandResult text = Run({"scan", source, "--mode", "deleted"});
  EXPECT_EQ(text.exitCode, kExitOk) << text.err;
  ExpectNoTerminalControl(text, "scan");
  EXPECT_NE(text.out.find("disk-\\xff\\xfe.img"), std::string::npos) << text.out;
}

// A mounted volume whose mount point is not UTF-8 shows in devices --json
// with the bytes beside the text.
TEST_F(HostileNames, DevicesWithAMountPointThatIsNotUtf8) {
  SOLVANE_REQUIRE_ROOT();
  SOLVANE_REQUIRE_TOOL("mount.exfat-fuse");
  SOLVANE_REQUIRE_TOOL("losetup");
  SOLVANE_FIXTURE_IMAGE(exfat, "exfat_cases");
  const std::string exfatSha = Sha256OfFile(exfat);
  TempDir dir;
  const std::string mountPoint = dir.path() + "/mnt-\xff\x1b[2J";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  const CommandResult loop = RunCommand({"losetup", "--read-only", "--find", "--show", exfat});
  ASSERT_EQ(loop.exitCode, 0) << loop.err;
  const std::string loopDev = loop.out.substr(0, loop.out.find('\n'));
  const CommandResult mount = RunCommand({"mount.exfat-fuse", "-o", "ro", loopDev, mountPoint});
  if (mount.exitCode == 0) {
    const CommandResult devices = Run({"devices", "--json"});
    const CommandResult shown = Run({"devices"});
    RunCommand({"umount", mountPoint});
    EXPECT_EQ(devices.exitCode, kExitOk) << devices.err;
    bool found = false;
    for (const json& j : JsonLines(devices.out)) {
      if (j.contains("mount_b64") && j.at("mount_b64") == Base64Of(mountPoint)) found = true;
    }
    EXPECT_TRUE(found) << "no record with the mount point's bytes in\n" << devices.out;
    ExpectNoTerminalControl(shown, "devices");
  }
  RunCommand({"losetup", "-d", loopDev});
  ASSERT_EQ(mount.exitCode, 0) << mount.err;
  EXPECT_EQ(Sha256OfFile(exfat), exfatSha);
}

// The same names written through ntfs-3g and exfat-fuse (and an exFAT
// entry set rewritten to hold the surrogate).
TEST(HostileFuseVolumes, NtfsAndExfatNamesAndLabels) {
  SOLVANE_FIXTURE_IMAGE(image, "hostile_fuse");
  const std::string sha = Sha256OfFile(image);
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "list", image, "--json"});
  EXPECT_EQ(r.exitCode, kExitOk) << r.err;
  std::set<std::pair<int, std::string>> paths;
  for (const json& j : JsonLines(r.out)) {
    const int volume = j.at("volume").get<int>();
    if (j.contains("path_b64")) {
      EXPECT_EQ(j.at("path"), kLoneText);
    }
    paths.insert({volume, j.contains("path_b64") ? "b64:" + j.at("path_b64").get<std::string>()
                                                 : j.at("path").get<std::string>()});
  }
  for (const int volume : {1, 2}) {
    for (const std::string& path : std::vector<std::string>{kTitle, kClear, "/\x1b[1A\x1b up",
                                                            "/\x1b[1A\x1b up/inside.txt", kGone, "/plain.txt"}) {
      EXPECT_EQ(paths.count({volume, path}), 1u) << "volume " << volume << ": " << path;
    }
  }
  EXPECT_EQ(paths.count({2, "b64:" + Base64Of(kLoneBytes)}), 1u);
  // The bytes of path_b64 name the file for cat.
  const CommandResult lone = RunCommand({SOLVANE_CLI_PATH, "cat", image, "--volume", "2", "--path", kLoneBytes});
  EXPECT_EQ(lone.exitCode, kExitOk) << lone.err;
  EXPECT_EQ(lone.out.rfind("lone line 00001", 0), 0u) << lone.out.substr(0, 80);

  const CommandResult list = RunCommand({SOLVANE_CLI_PATH, "list", image});
  EXPECT_EQ(list.exitCode, kExitOk) << list.err;
  ExpectNoTerminalControl(list, "list");
  for (const char* shown : {"\"\\x1b]0;nt\\x07\"", "\"\\x1b]0;ex\\x07\"", "/\\ud800SURR lone.txt"}) {
    EXPECT_NE(list.out.find(shown), std::string::npos) << shown << " not in\n" << list.out;
  }
  const CommandResult parts = RunCommand({SOLVANE_CLI_PATH, "partitions", image});
  ExpectNoTerminalControl(parts, "partitions");
  const CommandResult partsJson = RunCommand({SOLVANE_CLI_PATH, "partitions", image, "--json"});
  std::set<std::string> labels;
  for (const json& j : JsonLines(partsJson.out)) labels.insert(j.at("label").get<std::string>());
  EXPECT_EQ(labels.count("\x1b]0;nt\x07"), 1u) << partsJson.out;
  EXPECT_EQ(labels.count("\x1b]0;ex\x07"), 1u) << partsJson.out;
  EXPECT_EQ(Sha256OfFile(image), sha) << "the source image was written";
}

// The words of the command line.
TEST_F(HostileNames, PathPatternsIgnoreCaseAndSlashMeansEverything) {
  const std::size_t all = ListByPath(image_).size();
  EXPECT_EQ(ListByPath(image_, {"--path", "/"}).size(), all);
  EXPECT_EQ(ListByPath(image_, {"--path", "//"}).size(), all);
  const std::map<std::string, json> txt = ListByPath(image_, {"--path", "*.TXT"});
  EXPECT_EQ(txt.count("/plain.txt"), 1u);
  EXPECT_EQ(txt.count(kTitle), 1u);
  const std::map<std::string, json> folder = ListByPath(image_, {"--path", "/\x1b[1a\x1b DIR/"});
  EXPECT_EQ(folder.count(kUpDir + "/inside.txt"), 1u);
  EXPECT_EQ(folder.count("/plain.txt"), 0u);
  const std::map<std::string, json> plain = ListByPath(image_, {"--path", "P[K-M]AIN.*"});
  EXPECT_EQ(plain.size(), 1u);
}

TEST_F(HostileNames, VolumeNumbersAndUsageErrorsGetPlainMessages) {
  struct Case {
    std::vector<std::string> args;
    bool usage;           // a usage error: status above 100
    const char* mention;  // in the message
  };
  const std::vector<Case> cases = {
      {{"list", image_, "--volume", "0"}, true, "whole number from 1 up"},
      {{"list", image_, "--volume", "abc"}, true, "whole number from 1 up"},
      {{"cat", image_, "--volume", "-1", "--id", "7"}, true, "whole number from 1 up"},
      {{"recover", image_, "--volume", "99999999999", "--to", "/tmp"}, true, "whole number from 1 up"},
      {{"scan", image_, "--mode", "deep", "--volume", "0"}, true, "whole number from 1 up"},
      {{"cat", image_}, true, "--id ID or --path P"},
      {{"list", image_, "--volume", "2"}, false, "there is no volume 2: the source has one, volume 1"},
      {{"scan", image_, "--mode", "deep", "--volume", "3"}, false, "there is no volume 3"},
      // Said in English, not in the parameter dialog's Chinese.
      {{"scan", image_, "--mode", "deep", "--priority-start", "x1"}, false, "--priority-start takes a sector number"},
  };
  for (const Case& c : cases) {
    const CommandResult r = Run(c.args);
    if (c.usage) {
      EXPECT_GT(r.exitCode, 100) << c.args[0] << " " << c.args.back() << ": " << r.err;
    } else {
      EXPECT_EQ(r.exitCode, kExitFailed) << r.err;
    }
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // --volume N is the number `partitions` shows, in every command.
  EXPECT_EQ(ListByPath(image_, {"--volume", "1"}).size(), ListByPath(image_).size());
}

TEST(CommandLineHelp, DocumentsEveryExitStatus) {
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* status : {"0 done", "1 failed", "2 the", "130 interrupted", "above 100"}) {
    EXPECT_NE(r.out.find(status), std::string::npos) << status << " not in\n" << r.out;
  }
  for (const char* command : {"list", "recover", "scan", "image"}) {
    const CommandResult sub = RunCommand({SOLVANE_CLI_PATH, command, "--help"});
    for (const char* status : {"Exit status: 0", "2 the source", "130 interrupted", "above 100"}) {
      EXPECT_NE(sub.out.find(status), std::string::npos) << command << ": " << status << " not in\n" << sub.out;
    }
  }
}

// The command line reads the settings kept between runs and writes none:
// no settings folder is made, and an existing file is left as it was.
TEST(CommandLineSettings, CommandsLeaveTheSettingsAlone) {
  TempDir home;
  ASSERT_FALSE(home.path().empty());
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  const CommandResult first = RunCommand({SOLVANE_CLI_PATH, "types"});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(fs::is_empty(home.path())) << "a command made something under the configuration folder";

  const std::string key = home.path() + "/Solvane/Solvane Data Recovery";
  fs::create_directories(key);
  const std::string settings = key + "/settings";
  { std::ofstream(settings) << "RunNum=5\nJoinImproveSoft=0\n"; }
  const auto before = fs::last_write_time(settings);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunCommand({SOLVANE_CLI_PATH, "types", "--json"}).exitCode, 0);
  EXPECT_EQ(ReadWhole(settings), "RunNum=5\nJoinImproveSoft=0\n");
  EXPECT_EQ(fs::last_write_time(settings), before);
  EXPECT_EQ(FilesBelow(home.path()), std::vector<std::string>{"Solvane/Solvane Data Recovery/settings"});
  if (oldXdg) {
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace solvane::clitest
