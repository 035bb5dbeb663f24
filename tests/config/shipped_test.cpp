// The shipped configuration: the packed archive next to the built programs
// loads, and both shipped languages give every text the program asks for,
// with the placeholders its users pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/text.h"
#include "config/langtext.h"
#include "config/registry.h"
#include "config_fixture.h"

namespace solvane {
namespace {

// Every key the program's dialogs, messages and progress lines ask for.
constexpr const char* kKeysInUse[] = {
    "Ok",
    "OK",
    "Cancel",
    "Yes",
    "No",
    "Retry",
    "Exit",
    "Close",
    "Open",
    "Recover",
    "Rename",
    "Preview",
    "Delete",
    "Fix",
    "Resume",
    "Stop",
    "Pause",
    "Continue",
    "Back",
    "Next",
    "Refresh",
    "Scan",
    "Message",
    "SoftRunning",
    "AllocMemFailed",
    "CloseOtherProgram",
    "NeedUseOs64",
    "LoadAdvapiFailed",
    "ConectFailedCode",
    "ServerIpErr",
    "SureQuit",
    "SelPath",
    "GetDevErr",
    "DevSizeZero",
    "DevSizeErr",
    "ScanDevNow",
    "ScanBitlockerPart",
    "SureInstallSoft",
    "SureCloneData",
    "WaitHandLastData",
    "ClickScanData",
    "ClickCloneData",
    "ClickToClone",
    "CloneUsb",
    "CloneNow",
    "Reflush",
    "ParamSet",
    "DisableScanParam",
    "EnableScanParamSet",
    "LoadImg",
    "ImgTooSmall",
    "ScanLbaErr",
    "ScanRangeErr",
    "ScanSizeErr",
    "WaiteGetDevInfo",
    "LocalDisk",
    "Disk",
    "NormalPart",
    "OtherPart",
    "LostPart",
    "PartCapacityInfo",
    "SelLocale",
    "SetScanLocal",
    "SelInvalidScanDir",
    "Desktop",
    "PleaseSelScanDev",
    "PleaseSelSchedule",
    "PleaseSelScanDir",
    "PleaseSelImg",
    "UsbNeedRetry",
    "ProcessInfo",
    "WaitParseData",
    "DirFind",
    "FindFileNum",
    "WaitScanData",
    "ScanRange",
    "WaitRecoverData",
    "TotalCopyData",
    "NumberOfFiles",
    "CurrCopyData",
    "WaitPrepairData",
    "WaitGetPartInfo",
    "FindPartNum",
    "CurrPart",
    "PartFormat",
    "PartVolume",
    "ReadDevErr",
    "ReadDevInfo",
    "SaveSectorInfo",
    "HandSectorInfo",
    "SectorInfo",
    "ReadSectorInfo",
    "FindDelDir",
    "FindDelFile",
    "WaitSortFile",
    "TotalFiles",
    "NumberFileSorted",
    "PrepairData",
    "Address",
    "Size",
    "RecoverImmediately",
    "RecoverWait",
    "PauseScan",
    "ContinueScan",
    "RemainTime",
    "ElapsedTime",
    "Sec",
    "Min",
    "Rate",
    "ReadSuccessRate",
    "ProcessSectorInfo",
    "WaitCloneMinute",
    "WaitScanMinute",
    "ScanEncountErr",
    "MaybeUsbPoorContact",
    "SaveScanErr",
    "SaveProgress",
    "IfSaveScanData",
    "SaveScanDataFailed",
    "GetExfatPartInfo",
    "OrganizePartKeyInfo",
    "HandFileTagFinded",
    "HandFoundInfo",
    "PrepairRecoverFile",
    "RebuildDir",
    "FindFileByFragFileSys",
    "DepthAnalysis",
    "RelocationFileNum",
    "RelocationFile",
    "ReassemVideo",
    "VideoFile",
    "ReadDataFailed",
    "EmptyFile",
    "LoadSaveDataFailed",
    "FindFile",
    "Files",
    "NormalFile",
    "DelFile",
    "FileLost",
    "RecycleBin",
    "Year",
    "Month",
    "Day",
    "SortByFixTime",
    "SortByCreateTime",
    "SortByFileType",
    "SortFilePath",
    "SortFileType",
    "SortFixTime",
    "SortCreateTime",
    "Name",
    "FileBigName",
    "FileBigSize",
    "CreateBigTime",
    "FixBigTime",
    "AccessTime",
    "Document",
    "Photo",
    "Image",
    "Audio",
    "Video",
    "ZipFile",
    "Other",
    "WordDoc",
    "ExcelDoc",
    "PptDoc",
    "ZipDetail",
    "SelFileCount",
    "NoSelFile",
    "SelAndSave",
    "RecoverDiskData",
    "RecoverPartData",
    "ShowIcon",
    "ShowDetail",
    "RightClickToPreview",
    "RightClickToRename",
    "RightClickToOpen",
    "RightClickToRecover",
    "RenameOK",
    "RenameFailed",
    "WaitSortMinute",
    "SortOK",
    "ClickRightRecoverButton",
    "ClickBelowRecoverButton",
    "MustClickRecoverButton",
    "PreparePreview",
    "PreviewForRefer",
    "BrowseText",
    "BrowseImg",
    "BrowseHex",
    "OpenFileFailed",
    "FileSearch",
    "FileSearchSet",
    "NoFileFilter",
    "InputNameKey",
    "InputFileSizeErr",
    "FileSizeErr",
    "FileCreateTimeErr",
    "FileFixTimeErr",
    "FileAccessTimeErr",
    "GeneralSet",
    "AdvSet",
    "SelSaveDir",
    "SaveOtherPart",
    "SelDir",
    "NeedSaveDir",
    "SaveDirErr",
    "SaveDirInRecoverPart",
    "SaveDirUndecided",
    "SaveDirNotWritable",
    "SavePartSmall",
    "CloseTempFileToOpenNew",
    "RecoverTerminat",
    "RecoverEncountErr",
    "RecoverTotalInfo",
    "MustScanEndToHand",
    "SelRecoverFile",
    "RecoverFile",
    "RecoverOK",
    "RecoverEnd",
    "GoRecoveryFolder",
    "LoadScanSave",
    "ScanSaveTime",
    "RecoveryMode",
    "PercentScanned",
    "DevDesc",
    "SavePath",
    "LoadSSFNoDev",
    "LoadSSFNoLocal",
    "LoadSSFNoSave",
    "SelScanSave",
    "SureLoadScanSave",
    "SureDelScanSave",
    "DelOK",
    "DelFailed",
    "UseSaveData",
    "LoadScanSaveFailed",
    "About",
    "SoftName",
    "SoftVer",
    "SoftCreater",
    "Copyright",
    "Website",
    "ServerMail",
    "ServiceQQ",
    "VideoHelp",  // Further keys some dialogs use.
    "SaveScanOK",
    "LoadDevImg",
    "HelpParam",
};

// The placeholders each format text must carry, in order, as its users pass
// them: 's' a text, 'd' a number.
const std::map<std::string, std::string> kFormatTexts = {
    {"SoftRunning", "s"},         // product name
    {"ScanDevNow", "s"},          // device name
    {"SureInstallSoft", "s"},     // program title
    {"ScanEncountErr", "ds"},     // failed blocks, size text
    {"RecoverEncountErr", "d"},   // failure count
    {"RecoverTotalInfo", "ds"},   // file count, size text
    {"SureLoadScanSave", "s"},    // save time
    {"SureDelScanSave", "s"},     // save time
    {"WaitSortMinute", "d"},      // items / 10000
    {"SelFileCount", "ds"},       // file count, size text
    {"RelocationFileNum", "dd"},  // running number, total
    {"PartCapacityInfo", "ss"},   // free, total
    {"LostPart", "ss"},           // start, size
    {"ConectFailedCode", "d"},    // socket error
};

// Each test packs the source tree's data folder into the fixture's archive and loads it, so the
// checks cover the shipped texts rather than the minimal test files.
class ShippedConfigTest : public testing::ConfigFolderTest {
 protected:
  void LoadShipped(const std::string& language) {
    // SOLVANE_SOURCE_DIR comes from the build; a missing or unreadable data folder stops the test
    // here.
    auto files = packer::CollectSourceFiles(std::string(SOLVANE_SOURCE_DIR) + "/data");
    ASSERT_TRUE(files.has_value());
    // Only the language differs between loads; brand and version stay fixed, so variant keys
    // resolve the same way for both.
    WriteConfig(testing::BaseDat("Pavrel", "Standard", language), *files);
    std::string error;
    // The language goes into the message so a failure shows which of the two loads broke.
    ASSERT_TRUE(InitSoftCfg(error)) << language << ": " << error;
  }
};

TEST_F(ShippedConfigTest, EveryKeyHasTextInBothLanguages) {
  // The configuration is reset before each language, so the Chinese load does not see texts left
  // from the English one.
  for (const char* language : {"EN", "CN"}) {
    ResetConfigForTesting();
    LoadShipped(language);
    for (const char* key : kKeysInUse) {
      // An empty text counts as missing, since that is what GetLangText gives for a key the
      // language lacks.
      EXPECT_FALSE(GetLangText(key).empty()) << language << " lacks " << key;
    }
  }
}

// Checks the declared format list first, then every used text in both languages against it.
TEST_F(ShippedConfigTest, FormatTextsCarryTheirPlaceholders) {
  // The library's own list agrees with what the users pass.
  std::map<std::string, std::string> listed;
  // Collected into a map, so the library's list must hold the same keys and placeholder kinds as
  // kFormatTexts, in any order; an extra or a missing entry fails.
  for (const auto& spec : LangFormatSpecs()) listed[std::string(spec.key)] = std::string(spec.kinds);
  EXPECT_EQ(listed, kFormatTexts);

  for (const char* language : {"EN", "CN"}) {
    ResetConfigForTesting();
    LoadShipped(language);
    for (const char* key : kKeysInUse) {
      std::u16string text = GetLangText(key);
      // A key absent from kFormatTexts must have no placeholders, so a stray placeholder in a
      // plain text fails as surely as a missing one in a format text; RecoverTotalInfo, for
      // example, must read exactly "ds".
      auto kinds = PlaceholderKinds(text);
      auto expected = kFormatTexts.find(key);
      std::string want = expected == kFormatTexts.end() ? "" : expected->second;
      // No result means the text's placeholders could not be read; that stops the run, since
      // comparing kinds would mean nothing.
      ASSERT_TRUE(kinds.has_value()) << language << " " << key << ": " << ToUtf8(text);
      EXPECT_EQ(*kinds, want) << language << " " << key << ": " << ToUtf8(text);
    }
    // Formats a real call with a count of 3 and a size text; the size text must appear in the
    // result in both languages.
    EXPECT_FALSE(FormatLangText("RecoverTotalInfo", 3u, "1.5 MB").empty());
    EXPECT_NE(ToUtf8(FormatLangText("RecoverTotalInfo", 3u, "1.5 MB")).find("1.5 MB"), std::string::npos);
  }
}

TEST_F(ShippedConfigTest, VariantGivesEveryAcceptedKey) {
  // Every key a variant accepts must have a value in the shipped English build.
  LoadShipped("EN");
  for (const char* key : {"Company",      "LocalName", "NormalName",  "SingleRunStr", "ProName",     "SoftCreater",
                          "Key",          "SaveDir",   "MustScanEnd", "ShowSaveSet",  "ShowAllFile", "ClassifyFile",
                          "ParseFileSys", "SetParam",  "ShowDev",     "ShowUsbDev",   "ShowProInfo", "NewMenu",
                          "Splash",       "HelpSoft",  "HelpParam",   "HelpDeep",     "HelpFileSel", "VideoHelp"}) {
    EXPECT_FALSE(GetSoftCfg(key).empty()) << key;
  }
  // WebParam ships empty, which the online tests show means no network fetch.
  EXPECT_EQ(GetSoftCfg("WebParam"), u"");
  // The save folder is a plain folder name.
  std::u16string saveDir = GetSoftCfg("SaveDir");
  EXPECT_EQ(saveDir.find(u'/'), std::u16string::npos);
  EXPECT_NE(saveDir, u"..");
  // The edition number comes from the variant's Key value, 101 in the shipped files.
  EXPECT_EQ(GetEditionNumber(), 101);
  EXPECT_TRUE(IsSoftCfgOn("ParseFileSys"));
  EXPECT_TRUE(FindSkinImage("Banner/Standard.bmp").has_value());
  // Every skin image name the program lists must be found in the shipped archive, not only the
  // banner.
  for (const auto& name : SkinImageNames()) EXPECT_TRUE(FindSkinImage(name).has_value()) << name;
}

TEST_F(ShippedConfigTest, BuiltArchiveNextToTheProgramLoads) {
  SetExpectedArchiveCheck(std::nullopt);  // the values the packer recorded
  // Points the loader at the folder holding the built command-line program, so InitSoftCfg reads
  // the archive the build placed there.
  SetProgramFolder(std::filesystem::path(SOLVANE_CLI_PATH).parent_path().string());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  // A base value and one language text show that both the base record and a language file were
  // read from that archive.
  EXPECT_EQ(GetBaseCfg("Brand"), u"Pavrel");
  EXPECT_FALSE(GetLangText("SoftRunning").empty());
}

}  // namespace
}  // namespace solvane

namespace solvane {
namespace {

// The file-type descriptions: English names every registered type; Chinese
// has no such lines, so the catalogue keeps its built-in Chinese texts.
TEST_F(ShippedConfigTest, EnglishDescribesEveryFileTypeAndChineseKeepsTheBuiltInTexts) {
  // Runs over ids 36 to 175, 140 in all; 14 of them (115, 147 and 149 to 160) must be empty and
  // the other 126 must have English text.
  LoadShipped("EN");
  for (u32 id = 36; id <= 175; ++id) {
    const bool placeholder = id == 115 || id == 147 || (id >= 149 && id <= 160);
    const std::u16string text = GetLangText("TypeDesc" + std::to_string(id));
    EXPECT_EQ(text.empty(), placeholder) << id;
  }
  // One known text confirms that the ids line up with the right descriptions.
  EXPECT_EQ(GetLangText("TypeDesc46"), u"JPEG image");
  ResetConfigForTesting();
  LoadShipped("CN");
  EXPECT_TRUE(GetLangText("TypeDesc46").empty());
}

}  // namespace
}  // namespace solvane
