/*
 * Loads and serves the program's two configuration tables, both held in one ConfigState.
 * InitSoftCfg first reads Base.dat into the base table. It then reads Recovery.dat whole, checks
 * its length and MD5, unscrambles it, merges the brand's VerCfg.txt lines into the variant table
 * and loads the language file from the same bytes. Only after that is the variant table marked
 * loaded, the brand's skin images copied out of the checked archive and the Detail value read.
 * GetSoftCfg looks a key up under the Base.dat version first, then under Default.
 */
#include "config/softcfg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/archive.h"
#include "config/archiveformat.h"
#include "config/kvtable.h"
#include "config/langtext.h"
#include "config/online.h"
#include "config/registry.h"
#include "config/softcfg_internal.h"
#include "config/textlines.h"
#include "platform/exefolder.h"
#include "platform/inifile.h"
#include "platform/md5.h"

namespace solvane {

// Written by the packer at build time.
ArchiveCheck BuiltInArchiveCheck();

namespace {

constexpr const char* kBaseFileName = "Base.dat";
constexpr const char* kArchiveFileName = "Recovery.dat";
// Appended to the executable folder to give "<exe>/../share/solvane". ProgramFolder tries it when
// Base.dat is not next to the executable.
constexpr const char* kInstalledDataFolder = "/../share/solvane";
// INI values are read into a buffer of 260 characters.
constexpr std::size_t kBaseValueMaxChars = 259;
// The wait before the single second read of a Base.dat value that came back empty. Four missing
// values can therefore cost up to four seconds.
constexpr auto kBaseRetryDelay = std::chrono::milliseconds(1000);

// Keys a variant configuration line may carry, each with its ":".
constexpr std::u16string_view kAcceptedKeys[] = {
    u"Company:",
    u"LocalName:",
    u"NormalName:",
    u"SingleRunStr:",
    u"ProName:",
    u"SoftCreater:",
    u"Key:",
    u"SaveDir:",
    u"MustScanEnd:",
    u"ShowSaveSet:",
    u"ShowAllFile:",
    u"ClassifyFile:",
    u"ParseFileSys:",
    u"SetParam:",
    u"ShowDev:",
    u"ShowUsbDev:",
    u"ShowProInfo:",
    u"NewMenu:",
    u"Splash:",
    u"HelpSoft:",
    u"HelpParam:",
    u"HelpDeep:",
    u"HelpFileSel:",
    u"VideoHelp:",
    u"WebParam:",
    u"MustUpdate:",
    u"NeedUpdate:",
    u"Link1:",
    u"Link2:",
    u"Link3:",
    u"Link4:",
    u"Link5:",
    u"Android:",
    u"Iphone:",
    u"HandDetail:",
    u"ShowLoadImage:",
    u"VideoSampleSize:",
    u"VideoSample01:",
    u"VideoSample02:",
    u"VideoSample20:",
    u"MtsFragRecovery:",
    u"MovFragRecovery:",
    u"SureQuit:",
    u"cmf:",
    u"tmp:",
    u"HelpDelete:",
    u"HelpFormat:",
    u"HelpUsbDev:",
    u"HelpRecycle:",
    u"HelpPartLost:",
};

// The name is stored upper-cased so FindSkinImage matches without regard to ASCII case. The bytes
// are a copy taken from the checked archive.
struct SkinImage {
  std::string upperName;
  std::vector<u8> bytes;
};

// ReadBaseCfg fills baseTable and MergeSoftLineInto fills softTable. softLoaded gates every
// GetSoftCfg read. folderMutex guards only the two overrides, not the tables.
struct ConfigState {
  KeyValueTable baseTable;
  KeyValueTable softTable;
  std::atomic<bool> softLoaded{false};
  std::vector<SkinImage> skins;  // filled at start, read-only afterwards
  std::u16string detailText = u"0";
  std::mutex folderMutex;
  std::string folderOverride;
  std::optional<ArchiveCheck> checkOverride;
};

ConfigState& State() {
  static ConfigState state;
  return state;
}

// Widens each byte to one UTF-16 unit, which is exact for the ASCII keys passed here.
std::u16string FromAscii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Only a to z change. Bytes above 0x7F pass through, so non-ASCII names must match exactly.
std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::u16string UpperAscii16(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// Always reads from section "Setting". Values longer than 259 characters are cut to that length.
std::u16string ReadBaseValue(const std::string& path, std::string_view key) {
  std::u16string value = ToUtf16(platform::ReadIniString(path, "Setting", key));
  if (value.size() > kBaseValueMaxChars) value.resize(kBaseValueMaxChars);
  return value;
}

// Reads the whole archive file; nothing when missing, empty or too long.
std::optional<std::vector<u8>> ReadArchiveFile() {
  std::string path = ProgramFolder() + "/" + kArchiveFileName;
  // The file is opened at its end so tellg gives its size. A failed tellg (-1) or an empty file is
  // rejected by the next test.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto end = in.tellg();
  if (end <= 0 || static_cast<u64>(end) > kMaxArchiveBytes) return std::nullopt;
  std::vector<u8> bytes(static_cast<std::size_t>(end));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return std::nullopt;
  }
  // A file that grew while being read is not the file that was measured.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return bytes;
}

void LoadSkinImages(ConfigArchive& archive) {
  auto& state = State();
  // Cleared first, so a second load replaces the list. Names missing from the archive are skipped
  // without error.
  state.skins.clear();
  std::string brand = GetBaseCfgUtf8("Brand");
  for (const auto& name : SkinImageNames()) {
    // Entries sit under the brand folder, for example "<Brand>/Dev/USB.png".
    auto bytes = archive.ReadEntry(brand + "/" + name);
    if (!bytes) continue;
    state.skins.push_back({UpperAscii(name), std::move(*bytes)});
  }
}

}  // namespace

// ---- Folder and checks ------------------------------------------------------

std::string ProgramFolder() {
  // An override set by SetProgramFolder wins. Otherwise Base.dat is looked for next to the
  // executable, then in the installed data folder. The executable folder is returned when neither
  // holds it, so the later read fails there.
  auto& state = State();
  {
    std::lock_guard lock(state.folderMutex);
    if (!state.folderOverride.empty()) return state.folderOverride;
  }
  std::string exeFolder = platform::ExecutableFolder();
  if (platform::IsRegularFile(exeFolder + "/" + kBaseFileName)) return exeFolder;
  std::string installed = exeFolder + kInstalledDataFolder;
  if (platform::IsRegularFile(installed + "/" + kBaseFileName)) return installed;
  return exeFolder;
}

// An empty folder clears the override, because ProgramFolder ignores an empty one.
void SetProgramFolder(std::string folder) {
  auto& state = State();
  std::lock_guard lock(state.folderMutex);
  state.folderOverride = std::move(folder);
}

ArchiveCheck ExpectedArchiveCheck() {
  auto& state = State();
  {
    std::lock_guard lock(state.folderMutex);
    // Uses the same mutex as the folder override. The built-in check applies when no override is
    // set.
    if (state.checkOverride) return *state.checkOverride;
  }
  return BuiltInArchiveCheck();
}

void SetExpectedArchiveCheck(std::optional<ArchiveCheck> check) {
  auto& state = State();
  std::lock_guard lock(state.folderMutex);
  state.checkOverride = std::move(check);
}

// Empties the tables and skins but keeps the folder and check overrides.
void ResetConfigForTesting() {
  auto& state = State();
  state.softLoaded = false;
  state.baseTable.Clear();
  state.softTable.Clear();
  state.skins.clear();
  state.detailText = u"0";
  ResetLanguageForTesting();
  ResetOnlineStateForTesting();
}

// ---- Loading ----------------------------------------------------------------

bool ReadBaseCfg(std::string& errorText) {
  // Each value gets one retry after kBaseRetryDelay. A missing Brand, Version or language stops
  // with its own error text, leaving earlier values in the table. A missing Owner is skipped.
  std::string path = ProgramFolder() + "/" + kBaseFileName;
  struct Item {
    std::string_view iniKey;
    const char* missingError;  // nullptr: may be missing
  };
  static constexpr Item kItems[] = {
      {"Brand", "ReadBaseCfg err 1"},
      {"Version", "ReadBaseCfg err 2"},
      {"language", "ReadBaseCfg err 3"},
      {"Owner", nullptr},
  };
  for (const auto& item : kItems) {
    std::u16string value = ReadBaseValue(path, item.iniKey);
    if (value.empty()) {
      std::this_thread::sleep_for(kBaseRetryDelay);
      value = ReadBaseValue(path, item.iniKey);
    }
    if (value.empty()) {
      if (item.missingError != nullptr) {
        errorText = item.missingError;
        return false;
      }
      continue;
    }
    // Keyed as the INI name plus ":", for example "Version:".
    State().baseTable.Insert(FromAscii(item.iniKey) + u":", std::move(value));
  }
  return true;
}

namespace detail {

// The steps run in a fixed order: read, check, unscramble, merge VerCfg.txt, load language. Each
// failure sets its error text and returns before the next step, and the bytes are handed out only
// when every step succeeds.
bool LoadSoftCfgFile(std::string& errorText, std::vector<u8>* keepArchive) {
  auto file = ReadArchiveFile();
  if (!file) {
    errorText = "GetSoftCfgFromFile err 1";
    return false;
  }
  std::string digest = platform::Md5HexUpper(ByteView(file->data(), file->size()));
  if (digest.empty()) LogLine("Compute MD5 of the configuration archive failed!");
  ArchiveCheck expected = ExpectedArchiveCheck();
  // An empty digest fails here as well. The length and upper-case hex MD5 must both equal
  // ExpectedArchiveCheck.
  if (digest.empty() || file->size() != expected.length || digest != expected.md5) {
    errorText = "GetSoftCfgFromFile err 3";
    return false;
  }
  // Unscrambled in place only after the check, so the digest covers the file exactly as read from
  // disk.
  ScrambleArchive(*file);

  ConfigArchive archive(ByteView(file->data(), file->size()));
  // Needs the base table already loaded: Brand picks the archive folder and Version picks which
  // lines apply.
  std::string brand = GetBaseCfgUtf8("Brand");
  std::vector<std::u16string> lines;
  if (auto entry = archive.ReadEntry(brand + "/VerCfg.txt")) {
    lines = SplitTextLines(ByteView(entry->data(), entry->size()));
  }
  // A missing entry and an entry with no lines give the same error.
  if (lines.empty()) {
    errorText = "GetSoftCfgFromFile err 4";
    return false;
  }
  std::u16string version = GetBaseCfg("Version");
  // Every line is offered; a line with no accepted key is ignored.
  for (const auto& line : lines) MergeSoftLine(line, version);

  if (!LoadLanguageFile(archive)) {
    errorText = "GetSoftCfgFromFile err 5";
    return false;
  }
  if (keepArchive != nullptr) *keepArchive = std::move(*file);
  return true;
}

// For each accepted key, tries "Default-<key>" and then "<version>-<key>" as an exact,
// case-sensitive line prefix, and the first match decides. Example with version "V2": "V2-Splash:
// 1 " stores "1" under "V2-Splash:", since the rest is trimmed of spaces and tabs. A line that
// accept rejects is dropped and not tried against later keys.
void MergeSoftLineInto(std::u16string_view line, std::u16string_view version,
                       bool (*accept)(std::u16string_view key, std::u16string_view value)) {
  const std::u16string defaultPrefix = u"Default-";
  const std::u16string versionPrefix = std::u16string(version) + u"-";
  for (auto key : kAcceptedKeys) {
    for (const auto& prefix : {defaultPrefix, versionPrefix}) {
      std::u16string stored = prefix + std::u16string(key);
      if (!StartsWith(line, stored)) continue;
      std::u16string value(TrimSpaceTab(line.substr(stored.size())));
      // accept receives the key without its ":", for example "Link1".
      if (accept != nullptr && !accept(key.substr(0, key.size() - 1), value)) return;
      State().softTable.Insert(stored, std::move(value));
      return;
    }
  }
}

}  // namespace detail

// With no accept function, every key in kAcceptedKeys is stored.
void MergeSoftLine(std::u16string_view line, std::u16string_view version) {
  detail::MergeSoftLineInto(line, version, nullptr);
}

// Keeps no archive bytes, so the skin images are not reloaded.
bool GetSoftCfgFromFile(std::string& errorText) { return detail::LoadSoftCfgFile(errorText, nullptr); }

bool InitSoftCfg(std::string& errorText) {
  auto& state = State();
  if (!ReadBaseCfg(errorText)) return false;
  // The checked archive is kept and its skin images are taken from it, so
  // nothing is read from a file that was not checked.
  std::vector<u8> archiveBytes;
  if (!detail::LoadSoftCfgFile(errorText, &archiveBytes)) return false;
  // Marked loaded before the Key test, so values stay readable even when an empty Key makes this
  // return false with errorText unchanged.
  state.softLoaded = true;
  if (GetSoftCfg("Key").empty()) return false;
  if (archiveBytes.empty()) {
    errorText = "InitSoftCfg err 1";
    return false;
  }
  ConfigArchive archive(ByteView(archiveBytes.data(), archiveBytes.size()));
  LoadSkinImages(archive);
  // Read once here; BuildProductTag uses the stored text.
  state.detailText = ReadDetailValue();
  return true;
}

// ---- Values -------------------------------------------------------------------

std::u16string GetBaseCfg(std::string_view key) {
  if (key.empty()) return {};
  return State().baseTable.Find(TableKey(FromAscii(key))).value_or(std::u16string{});
}

std::u16string GetSoftCfg(std::string_view key) {
  auto& state = State();
  // Until InitSoftCfg marks loading done, every read gives an empty text and logs nothing.
  if (!state.softLoaded || key.empty()) return {};
  std::u16string tableKey = TableKey(FromAscii(key));
  std::u16string version = GetBaseCfg("Version");
  // The version entry is looked up lower-cased with LowerAscii, then the "default-" entry. A key
  // found in neither is logged on every call.
  if (auto value = state.softTable.Find(LowerAscii(version + u"-" + tableKey))) return *value;
  if (auto value = state.softTable.Find(u"default-" + tableKey)) return *value;
  LogLine("****** Get soft cfg failed: " + ToUtf8(version) + " " + ToUtf8(tableKey));
  return {};
}

std::string GetBaseCfgUtf8(std::string_view key) { return ToUtf8(GetBaseCfg(key)); }
std::string GetSoftCfgUtf8(std::string_view key) { return ToUtf8(GetSoftCfg(key)); }
// Only exactly "1" counts as on; "true" or "2" do not.
bool IsSoftCfgOn(std::string_view key) { return GetSoftCfg(key) == u"1"; }
bool IsSoftCfgLoaded() { return State().softLoaded; }

// Parses Key like a C integer conversion: leading whitespace, an optional sign, then decimal
// digits up to the first other character, clamped to the int range. Example: " -12x" gives -12,
// "abc" gives 0, and "99999999999" gives 2147483647.
int GetEditionNumber() {
  std::u16string text = GetSoftCfg("Key");
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                             text[i] == u'\v' || text[i] == u'\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  long long value = 0;
  constexpr long long kLimit = 2147483647;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Capping at kLimit + 1 keeps value from overflowing, while "-2147483648" still comes out
    // exact.
    value = std::min(kLimit + 1, value * 10 + (text[i] - u'0'));
  }
  if (negative) return static_cast<int>(-value < -kLimit - 1 ? -kLimit - 1 : -value);
  return static_cast<int>(std::min(value, kLimit));
}

std::u16string BuildProductTag() {
  // Example: Owner "ab", Version "v2" and detail "x1" give "AB-V2-X1". A missing Owner leaves the
  // tag starting with "-".
  return UpperAscii16(GetBaseCfg("Owner") + u"-" + GetBaseCfg("Version") + u"-" + State().detailText);
}

std::vector<std::string> SkinImageNames() {
  std::vector<std::string> names;
  // The banner name depends on Version, so it differs per variant. The other names are fixed.
  names.push_back("Banner/" + GetBaseCfgUtf8("Version") + ".bmp");
  for (const char* name : {"Dlg/MainDlg.bmp",
                           "Dlg/DevSelDlg.bmp",
                           "Dlg/ViduzDlg.bmp",
                           "Other/Logo.bmp",
                           "Other/About.bmp",
                           "Dev/DiskIco.png",
                           "Dev/USB.png",
                           "Dev/PartIco.png",
                           "Dev/PartSpace.png",
                           "Dev/LoadScanSaveIco.png",
                           "Dev/SetScanLocalIco.png",
                           "Dev/LoadImgIco.png",
                           "Dev/SetScanRecycleIco.png",
                           "Dev/SetScanDesktopIco.png",
                           "Dev/DevNormal.bmp",
                           "Dev/DevOver.bmp",
                           "Dev/DevSel.bmp",
                           "Dev/ShowDev.bmp",
                           "Dev/ShowDevBtnLeft.bmp",
                           "Dev/ShowDevBtnRight.bmp",
                           "Dev/PartSize.bmp",
                           "Dev/PartUse.bmp"}) {
    names.emplace_back(name);
  }
  return names;
}

// A linear scan that ignores ASCII case. The view points into State().skins and stays valid until
// LoadSkinImages or a reset clears that list.
std::optional<ByteView> FindSkinImage(std::string_view name) {
  std::string upper = UpperAscii(name);
  for (const auto& skin : State().skins) {
    if (skin.upperName == upper) return ByteView(skin.bytes.data(), skin.bytes.size());
  }
  return std::nullopt;
}

// ---- Brands -------------------------------------------------------------------

namespace {

bool BrandIsOneOf(std::initializer_list<std::u16string_view> brands) {
  // An exact, case-sensitive compare against Brand from Base.dat. An empty brand matches none of
  // the lists.
  std::u16string brand = GetBaseCfg("Brand");
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

}  // namespace

// Brand tests read only the base table, so they work before the variant table is loaded.
bool IsBrandFamilyA() { return BrandIsOneOf({u"Pavrel", u"Dastrin", u"Quorbin", u"Melvano"}); }
bool IsBrandFamilyB() { return BrandIsOneOf({u"Ombrel", u"Vorlith"}); }
bool IsBrandFenvar() { return BrandIsOneOf({u"Fenvar"}); }

}  // namespace solvane
