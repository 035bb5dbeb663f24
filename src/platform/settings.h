// A settings key kept as a small text file: one "Name=Value" line per value,
// UTF-8. It stands in for a registry key of the desktop platform the
// program also runs on. The key is a folder path; the file inside it is
// created only by CreateSettingsKey, never by a write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane::platform {

// The folder of the key "<company>/<localName>" under the user's
// configuration folder ($XDG_CONFIG_HOME, or ~/.config when it is unset or
// not absolute). Nothing when either part is empty, ".", "..", holds a "/"
// or a control character, or no configuration folder is known.
std::optional<std::string> SettingsKeyFolder(std::string_view company, std::string_view localName);

// Creates the folder (with its parents) and an empty settings file when
// missing. True when the file exists afterwards.
bool CreateSettingsKey(const std::string& keyFolder);

// The value stored under name, or nothing when the file or the value does not
// exist. Values longer than maxBytes count as missing.
std::optional<std::string> ReadSettingsValue(const std::string& keyFolder, std::string_view name, std::size_t maxBytes);

// Replaces or adds the value. Fails when the settings file does not exist,
// when the name is not a run of ASCII letters, digits and "_", or when the
// value holds a CR, LF or NUL. The file is rewritten through a temporary file
// and a rename, so a crash leaves either the old or the new file.
bool WriteSettingsValue(const std::string& keyFolder, std::string_view name, std::string_view value);

}  // namespace solvane::platform
