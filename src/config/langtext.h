// User-interface texts by key, from the language file of the variant.
#pragma once

#include <string>
#include <string_view>

namespace solvane {

// The text for a key; empty when the table is not loaded or the key unknown.
std::u16string GetLangText(std::string_view key);

}  // namespace solvane
