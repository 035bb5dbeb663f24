// The program's configuration, loaded once at start from two files in the
// program's folder:
//   "Base.dat"      an INI file, section [Setting]: Brand, Version, language
//                   and Owner name the variant;
//   "Recovery.dat"  the packed configuration archive: per brand the variant
//                   configuration "<Brand>/VerCfg.txt" and the skin images,
//                   and the language files "Lang/<language>.txt".
// The program's folder is the folder of the executable, or
// "<executable folder>/../share/solvane" for an installed copy (used when the
// executable's own folder holds no "Base.dat").
//
// Everything else asks for values by key through GetBaseCfg and GetSoftCfg;
// a missing value is an empty text, never an error. Switches are on when the
// value is exactly "1". The getters may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// ---- Loading (start-up, main thread) --------------------------------------

// Loads "Base.dat", the variant configuration, the language texts and the
// skin images. On failure errorText holds the loader's short error text
// ("ReadBaseCfg err 1", "GetSoftCfgFromFile err 3", ...), or stays empty when
// the edition key "Key" has no value.
bool InitSoftCfg(std::string& errorText);

// The two loading steps of InitSoftCfg.
bool ReadBaseCfg(std::string& errorText);
bool GetSoftCfgFromFile(std::string& errorText);

// Offers one line of the variant configuration: stored when it begins with
// "Default-<Key>:" or "<version>-<Key>:" for one of the accepted keys (exact
// case), the rest of the line trimmed of spaces and tabs being the value.
void MergeSoftLine(std::u16string_view line, std::u16string_view version);

// ---- Values ---------------------------------------------------------------

// "Brand", "Version", "Language" or "Owner" from "Base.dat" (any case, with
// or without the ":"); anything else is empty.
std::u16string GetBaseCfg(std::string_view key);
// The variant value of key for the current version, else its default, else
// empty (and a "****** Get soft cfg failed: " line in the log). Empty for
// every key until the configuration is loaded.
std::u16string GetSoftCfg(std::string_view key);
// UTF-8 forms of the two getters, for the edges of the program.
std::string GetBaseCfgUtf8(std::string_view key);
std::string GetSoftCfgUtf8(std::string_view key);
// True when GetSoftCfg(key) is exactly "1".
bool IsSoftCfgOn(std::string_view key);
// True once "Base.dat" and the variant configuration are loaded.
bool IsSoftCfgLoaded();

// The "Key" value as a number (leading decimal digits; 0 when none).
int GetEditionNumber();

// "<Owner>-<Version>-<Detail>" upper-cased; Detail is the registry value read
// once at start (see registry.h), "0" when unusable.
std::u16string BuildProductTag();

// A skin image by name (compared without regard to case), for example
// "Banner/<version>.bmp" or "Dlg/MainDlg.bmp"; the bytes live as long as the
// process. Nothing when the archive holds no such image.
std::optional<ByteView> FindSkinImage(std::string_view name);

// The names of the skin images the program asks the archive for.
std::vector<std::string> SkinImageNames();

// ---- Brand families -------------------------------------------------------

bool IsBrandFamilyA();  // Pavrel, Dastrin, Quorbin, Melvano
bool IsBrandFamilyB();  // Ombrel, Vorlith
bool IsBrandFenvar();   // Fenvar

// ---- Where the files are --------------------------------------------------

// The folder "Base.dat" and "Recovery.dat" are read from.
std::string ProgramFolder();
// Overrides the folder (tests and tools); an empty text restores the default.
void SetProgramFolder(std::string folder);

// The length and digest "Recovery.dat" must have, as the packer recorded them
// at build time. Tests that build their own archives replace them.
struct ArchiveCheck {
  u64 length = 0;
  std::string md5;  // 32 upper-case hexadecimal digits
};
ArchiveCheck ExpectedArchiveCheck();
void SetExpectedArchiveCheck(std::optional<ArchiveCheck> check);

// Forgets everything loaded (tests).
void ResetConfigForTesting();

}  // namespace solvane
