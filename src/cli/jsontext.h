// Text fields of the --json output. A JSON text must be UTF-8, but paths
// and names need not be: a source path or mount point is whatever bytes the
// kernel holds, a name read from a disk may hold a UTF-16 surrogate without
// its partner. Such a field carries the text with U+FFFD for every byte that
// is not UTF-8, and a field "<key>_b64" beside it carries the exact bytes
// (for a name from a disk: its UTF-16 text as WTF-8, which `solvane cat
// --path` takes back).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace solvane::cli {

void PutText(nlohmann::ordered_json& j, const std::string& key, std::string_view bytes);
void PutText(nlohmann::ordered_json& j, const std::string& key, std::u16string_view text);

// The object as one line of text; never throws (a text that is not UTF-8
// despite PutText is written with U+FFFD).
std::string JsonLine(const nlohmann::ordered_json& j);

}  // namespace solvane::cli
