// Builds configuration folders ("Base.dat" + "Recovery.dat") in a temporary
// folder and points the configuration at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/softcfg.h"
#include "packer.h"
#include "platform/md5.h"

namespace solvane::testing {

inline std::string BaseDat(const std::string& brand, const std::string& version, const std::string& language,
                           const std::string& owner = "Solvane") {
  std::string text = "[Setting]\n";
  if (!brand.empty()) text += "Brand=" + brand + "\n";
  if (!version.empty()) text += "Version=" + version + "\n";
  if (!language.empty()) text += "language=" + language + "\n";
  if (!owner.empty()) text += "Owner=" + owner + "\n";
  return text;
}

// Stores the UTF-8 text in the form packer::ToStoredText gives, under the archive entry name.
inline packer::PackFile TextFile(std::string name, std::string_view utf8) {
  return {std::move(name), packer::ToStoredText(utf8)};
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads the whole file as bytes; a missing file gives an empty vector.
inline std::vector<u8> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A minimal complete variant: brand "Pavrel", language "EN".
inline std::vector<packer::PackFile> MinimalFiles() {
  // Entry order matters: LangTextTest replaces entry 1, the EN language file, and the bitmap only
  // starts with "BM".
  return {
      TextFile("Pavrel/VerCfg.txt",
               "Default-Company: SolvaneTest\nDefault-LocalName: Test Key\nDefault-Key: 101\n"
               "Default-SaveDir: A\nStandard-SaveDir: B\nDefault-WebParam:\n"),
      TextFile("Lang/EN.txt", "Scan: Scan\nRecoverTotalInfo: %u files, %s\n"),
      {"Pavrel/Dlg/MainDlg.bmp", {'B', 'M', 1, 2, 3}},
  };
}

// Gives each test its own folder: SetUp resets the loaded configuration and points the program
// folder there, and TearDown resets it again and clears the expected archive check, so no test
// inherits another's configuration.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("solvane-config-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    ResetConfigForTesting();
    SetProgramFolder(folder_.string());
  }
  void TearDown() override {
    ResetConfigForTesting();
    SetProgramFolder({});
    SetExpectedArchiveCheck(std::nullopt);
    std::filesystem::remove_all(folder_);
  }

  // Writes Base.dat and the stored archive of the given ZIP bytes, and makes
  // the archive's length and digest the expected ones.
  void WriteStoredZip(const std::string& baseDat, std::vector<u8> zipBytes) {
    WriteText(folder_ / "Base.dat", baseDat);
    auto stored = packer::StoredArchive(std::move(zipBytes));
    WriteFile(folder_ / "Recovery.dat", stored);
    // The length and uppercase MD5 hex are taken over the stored bytes as written to Recovery.dat,
    // not over the ZIP passed in.
    SetExpectedArchiveCheck(ArchiveCheck{stored.size(), platform::Md5HexUpper(ByteView(stored.data(), stored.size()))});
  }

  // If BuildZip fails, ASSERT_TRUE fails the test and returns from this helper before anything is
  // written.
  void WriteConfig(const std::string& baseDat, const std::vector<packer::PackFile>& files) {
    auto zip = packer::BuildZip(files);
    ASSERT_TRUE(zip.has_value());
    WriteStoredZip(baseDat, std::move(*zip));
  }

  // Unique per process and test name.
  std::filesystem::path folder_;
};

}  // namespace solvane::testing
