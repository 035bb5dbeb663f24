// Pieces shared between the configuration's own source files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane {

class ConfigArchive;

// Language table (langtext.cpp): loads "Lang/<language>.txt" from the
// unscrambled archive.
bool LoadLanguageFile(ConfigArchive& archive);
void ResetLanguageForTesting();

// Online refresh state (online.cpp).
void ResetOnlineStateForTesting();

namespace detail {

// GetSoftCfgFromFile; when keepArchive is given, the checked and unscrambled
// archive is moved into it.
bool LoadSoftCfgFile(std::string& errorText, std::vector<u8>* keepArchive);

// MergeSoftLine with a filter: accept(key without ":", value) decides whether
// a matching line is stored.
void MergeSoftLineInto(std::u16string_view line, std::u16string_view version,
                       bool (*accept)(std::u16string_view key, std::u16string_view value));

}  // namespace detail
}  // namespace solvane
