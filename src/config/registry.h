// Values the program keeps between runs: the run-state marker, the run
// counter, the improvement-programme choice and the detail text.
//
// They live in a small settings file standing in for the registry key
// "SOFTWARE\<Company>\<LocalName>" (Company and LocalName are configuration
// values): $XDG_CONFIG_HOME/<Company>/<LocalName>/settings (or
// ~/.config/... when XDG_CONFIG_HOME is unset). The file is opened, never
// created by a write: CreateAppRegKey() (first start, or the installer)
// makes it. Every function here needs the configuration to be loaded
// (InitSoftCfg); before that reads find nothing and writes fail.
//
// All functions are safe to call from any thread; each call reads or
// rewrites the file as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

// Names of the values in use.
inline constexpr std::string_view kRegRunInfo = "RunInfo";                  // run-state marker, one digit
inline constexpr std::string_view kRegRunNum = "RunNum";                    // run counter
inline constexpr std::string_view kRegJoinImproveSoft = "JoinImproveSoft";  // "1" = joined
inline constexpr std::string_view kRegDetail = "Detail";                    // read only

// Longest value accepted on reading, in characters; a longer one counts as
// missing.
inline constexpr std::size_t kRegValueMaxChars = 129;

// The value, when it exists, is not empty and not longer than
// kRegValueMaxChars; otherwise nothing.
std::optional<std::u16string> ReadAppRegValue(std::string_view name);

// Stores the value; false when the settings file does not exist, the
// configuration is not loaded, or the name or value cannot be stored (a name
// is letters and digits; a value holds no line break). Callers may ignore a
// failure.
bool WriteAppRegValue(std::string_view name, std::u16string_view text);

// Creates the settings folder and an empty settings file when missing. Run
// once at first start after the configuration is loaded.
bool CreateAppRegKey();

// The "Detail" value as the product tag uses it: "0" unless the value is a
// non-empty run of ASCII letters and digits.
std::u16string ReadDetailValue();

// The run counter, called once at start: a missing value is written as "1"
// and 1 is reported; otherwise the first character c gives c - '0' + 1, and
// when c is at most '}' it is raised by one and written back.
int CountRun();

}  // namespace solvane
